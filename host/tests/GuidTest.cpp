/*
 * Checks ParseGuid: a canonical text splits into the Guid's data1, data2, data3 and eight data4
 * bytes, with hex digits of either case, and any malformed text throws std::logic_error.
 */
#include "host/Guid.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "host/Operations.h"

namespace {

using tavrel::ParseGuid;

TEST(Guid, FieldsInTheSystemsLayout) {
    const tavrel::Guid g = ParseGuid("04088492-0485-11d4-9719-000021C6D845");
    EXPECT_EQ(g.data1, 0x04088492u);
    EXPECT_EQ(g.data2, 0x0485u);
    EXPECT_EQ(g.data3, 0x11D4u);
    // The last two groups go byte by byte in text order: "9719" gives 0x97, 0x19.
    const std::uint8_t tail[8] = {0x97, 0x19, 0x00, 0x00, 0x21, 0xC6, 0xD8, 0x45};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(g.data4[i], tail[i]) << i;
}

TEST(Guid, MalformedTextsThrow) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {"{04088492-0485-11D4-9719-000021C6D845}", "braces are added by no one"},
        {"04088492-0485-11D4-9719-000021C6D84", "one digit short"},
        {"04088492-0485-11D4-9719-000021C6D8455", "one digit long"},
        {"0408849-20485-11D4-9719-000021C6D845", "a dash out of place"},
        {"04088492-0485-11D4-9719-000021C6D84G", "not a hex digit"},
    };
    for (const auto& c : cases) EXPECT_THROW(ParseGuid(c.text), std::logic_error) << c.why;
}

}  // namespace
