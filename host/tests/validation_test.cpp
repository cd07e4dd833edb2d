// The checks at the host's edge: what the wire and the driver's 32-bit fields can carry, case by case.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cli/table.h"
#include "cli/views.h"
#include "validation.h"

namespace roomlink::host {
namespace {

struct Case {
    std::string input;
    std::string refusal;  // empty: accepted; else a part of the message
};

void expectCases(const std::vector<Case> &cases, const std::function<std::string(const std::string &)> &check) {
    for (const Case &c : cases) {
        std::string why = check(c.input);
        if (c.refusal.empty()) EXPECT_EQ(why, "") << "'" << c.input << "'";
        else EXPECT_NE(why.find(c.refusal), std::string::npos) << "'" << c.input << "': " << why;
    }
}

TEST(Validation, RoomsAreOneToTenDigits) {
    expectCases({{"101", ""},
                 {"0", ""},
                 {"1234567890", ""},
                 {"12345678901", "--room takes at most 10 digits; '12345678901' has 11"},
                 {"", "--room must not be empty"},
                 {" 101", "without blanks or signs"},
                 {"101 ", "without blanks or signs"},
                 {"+101", "without blanks or signs"},
                 {"-5", "without blanks or signs"},
                 {"10a", "not '10a'"},
                 {"1\x02", "not '1\\x02'"},
                 {std::string(100000, '7') + "a", "not '" + std::string(40, '7') + "...'"}},
                [](const std::string &s) { return checkRoom(s, "--room"); });
}

TEST(Validation, TextsHoldNoControlByteAndAreValidUtf8) {
    expectCases({{"Đurđa Žagar", ""},
                 {"tab\tis fine", ""},
                 {"☃ and 𝄞", ""},
                 {"", ""},
                 {"a\x02" "b", "the control byte 0x02 at byte 2"},
                 {"end\x03", "0x03 at byte 4"},
                 {"line\nbreak", "0x0A at byte 5"},
                 {"del\x7F", "the control byte 0x7F at byte 4"},
                 {"c1 \xC2\x85", "the control character U+0085 at byte 4"},  // NEL
                 {"\xC2\x9F", "U+009F at byte 1"},
                 {"nbsp\xC2\xA0 is text", ""},
                 {"\xC3(", "not valid UTF-8 at byte 1"},
                 {"ok\xC0\xAF", "not valid UTF-8 at byte 3"},         // an overlong '/'
                 {"x\xED\xA0\x80", "not valid UTF-8 at byte 2"},     // a surrogate
                 {"\xF4\x90\x80\x80", "not valid UTF-8 at byte 1"},  // beyond U+10FFFF
                 {"cut \xC5", "not valid UTF-8 at byte 5"}},
                [](const std::string &s) { return checkText(s, "--first"); });
}

TEST(Validation, IdsAndAccountsFitTheDriversThirtyTwoBits) {
    expectCases({{"1", ""},
                 {"2147483647", ""},
                 {"0002147483647", ""},
                 {"2147483648", "from 1 to 2147483647"},
                 {"4294967297", "from 1 to 2147483647"},
                 {"99999999999999999999999", "from 1 to 2147483647"},
                 {"0", "from 1 to 2147483647"},
                 {"-1", "in digits"},
                 {"", "in digits"},
                 {" 7", "in digits"},
                 {"0x10", "in digits"}},
                [](const std::string &s) {
                    int64_t v = 0;
                    return parseDriverInteger(s, 1, "--guest-id", v);
                });
    int64_t value = 0;
    EXPECT_EQ(parseDriverInteger("0042", 0, "--guest-number", value), "");
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(fitsDriverInteger(2147483647));
    EXPECT_FALSE(fitsDriverInteger(4294967297));
    EXPECT_FALSE(fitsDriverInteger(0));
}

TEST(Validation, AmountsAreFiniteWithAtMostTwoDecimals) {
    expectCases({{"12.50", ""},
                 {"12.5", ""},
                 {"12", ""},
                 {"-3.25", ""},
                 {"0.01", ""},
                 {"999999999999.99", ""},
                 {"1000000000000", "more than 12 digits"},
                 {"12.345", "at most two decimals"},
                 {"inf", "not 'inf'"},
                 {"-inf", "not '-inf'"},
                 {"nan", "not 'nan'"},
                 {"1e309", "not '1e309'"},
                 {"1e2", "not '1e2'"},
                 {"0x10", "not '0x10'"},
                 {"12,50", "not '12,50'"},
                 {"12.", "not '12.'"},
                 {".5", "not '.5'"},
                 {"", "not ''"},
                 {" 12", "not ' 12'"}},
                [](const std::string &s) {
                    double v = 0;
                    return parseAmount(s, "--amount", v);
                });
    double value = 0;
    ASSERT_EQ(parseAmount("-3.25", "--amount", value), "");
    EXPECT_EQ(value, -3.25);
}

TEST(Validation, TheClassOfServiceIsANumberInItsRange) {
    expectCases({{"0", ""}, {"2", ""}, {"99", ""}, {"100", "from 0 to 99"}, {"", "from 0 to 99"}, {"1,5", "not '1,5'"}, {" 2", "not ' 2'"}},
                [](const std::string &s) { return checkClassOfService(s, "--status"); });
}

TEST(Validation, AMessageLongerThanTheFrameBoundIsRefusedWithItsLength) {
    std::string name(200 * 1024, 'a');
    // The names go twice into a change of guest data: 4 x 200 KiB fits, 4 x 600 KiB does not.
    EXPECT_EQ(checkGuestData("101", "1733", name, name, "", "", ""), "");
    std::string longer(600 * 1024, 'a');
    std::string why = checkGuestData("101", "1733", longer, longer, "", "", "");
    EXPECT_NE(why.find("the guest's data would make a VIPGuestInfoChange message of "), std::string::npos) << why;
    EXPECT_NE(why.find("the exchange reads at most 1048576"), std::string::npos) << why;
    // Escaping counts: 200 Ki double quotes become 1.2 MiB of &quot;.
    EXPECT_NE(checkTextMessage("101", "1733", std::string(200 * 1024, '"')).find("--text would make a VIPSendTextMessage message"),
              std::string::npos);
    EXPECT_EQ(checkTextMessage("101", "1733", std::string(100 * 1024, '"')), "");
    // And so does transliteration: every đ (two bytes of UTF-8, one of Windows-1250) goes out as "dj".
    std::string dj;
    for (int i = 0; i < 530 * 1024; ++i) dj += "đ";
    EXPECT_NE(checkBillItem("101", "1733", dj).find("--item would make a VIPGuestBillItem message"), std::string::npos);
    EXPECT_NE(checkGuestData("101", "1733", "a\x01", "", "", "", "").find("--first holds the control byte 0x01"), std::string::npos);
}

TEST(Validation, JsonAmountsAreNumbersOrNull) {
    // Cents as the number they are; what is no finite number is null, never a bare word that no parser reads.
    EXPECT_EQ(jsonAmount(14.7).dump(), "14.7");
    EXPECT_EQ(jsonAmount(-3).dump(), "-3.0");
    EXPECT_EQ(jsonAmount(0.1 + 0.2).dump(), "0.3");
    EXPECT_EQ(jsonAmount(INFINITY).dump(), "null");
    EXPECT_EQ(jsonAmount(-INFINITY).dump(), "null");
    EXPECT_EQ(jsonAmount(NAN).dump(), "null");
}

}  // namespace
}  // namespace roomlink::host
