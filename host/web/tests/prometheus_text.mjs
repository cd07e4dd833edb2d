// A parser of the Prometheus text exposition format (0.0.4), strict where a scraper is: each sample belongs to a
// family typed before it, names and labels as the format allows them, values as numbers, histograms whole.
const NAME = /^[a-zA-Z_:][a-zA-Z0-9_:]*$/;
const LABEL = /^[a-zA-Z_][a-zA-Z0-9_]*$/;
const TYPES = new Set(["counter", "gauge", "histogram", "summary", "untyped"]);

// { samples: Map of 'name{a="v",...}' (labels as written) to value, types: Map, error: text or "" }
export function parseMetrics(text) {
  const samples = new Map(), types = new Map(), order = [];
  let error = "";
  const fail = (n, why, line) => { if (!error) error = `line ${n}: ${why}: ${line}`; };
  if (!text.endsWith("\n")) error = "the text does not end with a line feed";
  text.split("\n").slice(0, -1).forEach((line, i) => {
    const n = i + 1;
    const meta = /^# (HELP|TYPE) (\S+) ?(.*)$/.exec(line);
    if (meta) {
      if (!NAME.test(meta[2])) fail(n, "bad family name", line);
      if (meta[1] === "TYPE") {
        if (!TYPES.has(meta[3])) fail(n, "bad type", line);
        if (types.has(meta[2])) fail(n, "typed twice", line);
        types.set(meta[2], meta[3]);
      }
      return;
    }
    if (line === "" || line.startsWith("#")) return;
    const m = /^([^{ ]+)(\{(.*)\})? (\S+)( -?\d+)?$/.exec(line);
    if (!m) return fail(n, "not a sample", line);
    const [, name, , body = "", value] = m;
    if (!NAME.test(name)) fail(n, "bad sample name", line);
    const labels = {};
    let rest = body;
    while (rest.length) {
      const l = /^([^=]+)="((?:[^"\\]|\\[\\"n])*)"(,|$)/.exec(rest);
      if (!l) { fail(n, "bad label set", line); break; }
      if (!LABEL.test(l[1])) fail(n, "bad label name", line);
      if (l[1] in labels) fail(n, "label twice", line);
      labels[l[1]] = l[2].replace(/\\(.)/g, (_, c) => (c === "n" ? "\n" : c));
      rest = rest.slice(l[0].length);
    }
    if (!/^([+-]?(\d+\.?\d*([eE][+-]?\d+)?|\.\d+)|[+-]Inf|NaN)$/.test(value)) fail(n, "bad value", line);
    const family = types.has(name) ? name : name.replace(/_(bucket|sum|count)$/, "");
    if (!types.has(family)) fail(n, "a sample of no typed family", line);
    const key = name + (body ? "{" + body + "}" : "");
    if (samples.has(key)) fail(n, "a sample twice", line);
    samples.set(key, value === "+Inf" ? Infinity : value === "-Inf" ? -Infinity : Number(value));
    order.push({ name, labels, key });
  });
  for (const [family, type] of types) {
    if (type !== "histogram") continue;
    let bound = -Infinity, count = 0, last = null;
    for (const s of order.filter((x) => x.name === family + "_bucket")) {
      const le = s.labels.le === "+Inf" ? Infinity : Number(s.labels.le);
      const c = samples.get(s.key);
      if (!(le > bound) || c < count) error ||= family + ": buckets out of order";
      bound = le; count = c; last = s;
    }
    if (!last || bound !== Infinity) error ||= family + ": no +Inf bucket";
    else if (samples.get(family + "_count") !== count) error ||= family + ": _count is not the +Inf bucket";
    if (!samples.has(family + "_sum")) error ||= family + ": no _sum";
  }
  return { samples, types, error };
}
