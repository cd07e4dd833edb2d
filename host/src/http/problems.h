// The problem+json kinds that the property's API and the chain's gateway answer with: a type and a title by status.
#pragma once

namespace roomlink::host::http {

struct ProblemKind {
    int status;
    const char *type, *title;
};

inline constexpr ProblemKind kProblems[] = {
    {400, "validation", "The request is not valid"},
    {401, "unauthenticated", "A bearer token is required"},
    {403, "forbidden", "The token is not valid"},
    {404, "not-found", "No such resource"},
    {405, "method-not-allowed", "The method is not allowed here"},
    {408, "timeout", "The request did not come in time"},
    {409, "conflict", "The request conflicts with an earlier one"},
    {411, "length-required", "The request must state its body's length"},
    {413, "too-large", "The request body is too large"},
    {414, "uri-too-long", "The request line is too long"},
    {415, "unsupported-media-type", "The body must be application/json"},
    {421, "misdirected", "This server does not answer for that host"},
    {431, "headers-too-large", "The request's headers are too large"},
    {500, "internal", "The server failed"},
};

// unavailable: the server's own 503, which says what it cannot reach; a status not listed is a validation problem.
inline const ProblemKind &problemKind(int status, const ProblemKind &unavailable) {
    if (status == unavailable.status) return unavailable;
    for (const ProblemKind &k : kProblems)
        if (k.status == status) return k;
    return kProblems[0];
}

}  // namespace roomlink::host::http
