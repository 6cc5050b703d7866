/*
 * Checks how HostError builds its message from a code and a description: a trailing run of full
 * stops, spaces and line breaks is cut, and when nothing is left it falls back to a fixed text for
 * a known code or to "OLE error" with eight hex digits.
 */
#include <gtest/gtest.h>

#include "host/Tavrel_TLB.h"

namespace {

using tavrel::HostError;

TEST(HostError, MessageRules) {
    struct Case {
        std::uint32_t code;
        const char* description;
        const char* message;
    };
    // Only the trailing run goes: "v. 1.2 failed..." keeps its inner stops. A lone control
    // character counts as no description, and code() and description() stay as given.
    const Case cases[] = {
        {0x80004005, "Disk is full", "Disk is full"},
        {0x80004005, "Disk is full. . \r\n\t ", "Disk is full"},
        {0x80004005, "v. 1.2 failed...", "v. 1.2 failed"},
        {0x80004005, "Нет доступа.", "Нет доступа"},
        {0x80070057, "", "The parameter is incorrect"},
        {0x80070057, " .\n", "The parameter is incorrect"},
        {0x8002000B, "", "Invalid index"},
        {0x8000FFFF, "", "Catastrophic failure"},
        {0x80004002, "", "No such interface supported"},
        {0x80041234, "", "OLE error 80041234"},
        {0x0000000A, "\x01", "OLE error 0000000A"},
    };
    for (const auto& c : cases) {
        HostError e(c.code, c.description);
        EXPECT_STREQ(e.what(), c.message) << '"' << c.description << '"';
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.description(), c.description);
    }
    EXPECT_STREQ(tavrel::InterfaceNotSupported().what(), "Interface not supported");
}

}  // namespace
