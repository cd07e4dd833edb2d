// Arbitrary bytes from the exchange through the whole driver: frame reception, the incoming dispatcher,
// every handler and the waits. The first byte chooses how the test host behaves; the rest is the link.
//   bit 0: acknowledge the driver's requests automatically   bit 1: refuse the log-in once
//   bit 2: serve a guest list and bill items                 bit 3: a 0xFE byte in the link means "link lost"
//   bit 4: a 0xFD byte in the link means "no byte"           bit 5: queue one host event of each code
// Invariants: no crash, leak or undefined behaviour (the sanitizers); Run ends and returns 0; every
// message the driver sends is one well-formed VipMsg element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "link/compose.h"
#include "support/test_host.h"
#include "xml/xml_document.h"

using roomlink::testing::EventSpec;
using roomlink::testing::TestHost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t options = data[0];
    TestHost host;
    host.autoAcknowledge = (options & 1) != 0;
    if (options & 2) host.refuse("VIPBind", "5", "once");
    if (options & 4) {
        EventSpec entry;
        entry.commandCode = "76";
        entry.roomNumber = "101";
        host.guestList = {entry, entry};
        host.guests["101"] = {"42", "Ana", "Horvat", "", "", ""};
        host.accounts["42"] = 7;
        host.billItems[7] = {{"Minibar", 12.5}, {"Telefon & <fax>", -3.25}};
        host.locator["42"] = "101";
    }
    if (options & 32) {
        for (const char *code : {"76", "77", "51", "52", "64", "65", "63", "53", "54", "57", "55", "56", "", "9"}) {
            EventSpec event;
            event.commandCode = code;
            event.roomNumber = "101";
            event.eventDate = roomlink::testing::dateTime(2021, 3, 3);
            event.eventTime = roomlink::testing::dateTime(1899, 12, 30, 6, 30);
            host.events.push_back(event);
        }
    }
    std::string chunk;
    auto flush = [&] {
        host.queueBytes(chunk);
        chunk.clear();
    };
    for (size_t i = 1; i < size; ++i) {
        const uint8_t byte = data[i];
        if ((options & 8) && byte == 0xFE) {
            flush();
            host.queueLinkLost();
        } else if ((options & 16) && byte == 0xFD) {
            flush();
            host.queueNoByte();
        } else {
            chunk.push_back(static_cast<char>(byte));
        }
    }
    flush();
    // Bound the session: a peer could otherwise keep a wait going for ever with answers of its own.
    host.stopWhen = [](const TestHost &h) { return h.sent.size() > 2000 || h.reads > 4000000; };

    roomlink::sequenceCounter = 0;
    if (host.run() != 0) std::abort();
    roomlink::XmlDocument doc;
    for (const std::string &message : host.sent) {
        if (!roomlink::setDocument(doc, std::string_view(message)) || !roomlink::findElement(doc, "VipMsg"))
            std::abort();
    }
    return 0;
}
