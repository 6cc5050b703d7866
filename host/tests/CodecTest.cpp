// The codec both ends share, on messages that never leave the process: every
// letter the two ends agree on comes back as it went, and a value of
// another type or count is refused rather than sent.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "host/peer/Codec.h"

namespace tavrel::peer {
namespace {

// A bus on one end of a socket pair: enough to make messages, never sent.
class CodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        other_ = fds[1];
        sd_bus* bus = nullptr;
        ASSERT_GE(sd_bus_new(&bus), 0);
        bus_.reset(bus);
        ASSERT_GE(sd_bus_set_fd(bus, fds[0], fds[0]), 0);
        ASSERT_GE(sd_bus_start(bus), 0);
    }
    void TearDown() override { ::close(other_); }

    MessagePtr NewMessage() {
        sd_bus_message* m = nullptr;
        EXPECT_GE(sd_bus_message_new_method_call(bus_.get(), &m, nullptr, "/h/x", "org.tavrel.I", "M"), 0);
        return MessagePtr(m);
    }
    // The values appended as signature, sealed and read back.
    Values RoundTrip(std::string_view signature, const Values& values) {
        MessagePtr m = NewMessage();
        EXPECT_EQ(Append(m.get(), signature, values), 0) << signature;
        EXPECT_GE(sd_bus_message_seal(m.get(), 1, 0), 0);
        EXPECT_STREQ(sd_bus_message_get_signature(m.get(), 1), std::string(signature).c_str());
        Values back;
        EXPECT_EQ(Read(m.get(), back), 0) << signature;
        return back;
    }

    BusPtr bus_;
    int other_ = -1;
};

TEST_F(CodecTest, EveryLetterComesBackAsItWent) {
    const struct {
        const char* signature;
        Values values;
    } cases[] = {
        {"i", {std::int32_t{-7}}},
        {"d", {-0.5}},
        {"s", {std::string("Дороги")}},
        {"s", {std::string()}},
        {"n", {std::int16_t{-1}}},
        {"o", {ObjectPath{"/h/obj/0"}}},
        {"o", {ObjectPath{"/"}}},  // no object
        {"b", {true}},
        {"u", {std::numeric_limits<std::uint32_t>::max()}},
        {"t", {std::numeric_limits<std::uint64_t>::max()}},
        {"as", {std::vector<std::string>{"a", "", "b"}}},
        {"as", {std::vector<std::string>{}}},
        {"sddddn", {std::string("L1"), 1.0, 2.0, 3.0, 4.0, std::int16_t{0}}},  // QueryInRect's "lddddn"
        {"stus", {std::string("*"), std::uint64_t{3}, std::uint32_t{5}, std::string("x")}},
    };
    for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.signature, c.values), c.values) << c.signature;
}

TEST_F(CodecTest, AValueOfAnotherTypeOrCountIsRefused) {
    const struct {
        const char* signature;
        Values values;
    } cases[] = {
        {"n", {std::int32_t{-1}}},  // a 16-bit boolean is not an int
        {"i", {std::int16_t{1}}},
        {"b", {std::int32_t{1}}},
        {"o", {std::string("/h/x")}},
        {"s", {ObjectPath{"/h/x"}}},
        {"as", {std::string("a")}},
        {"ii", {std::int32_t{1}}},
        {"i", {std::int32_t{1}, std::int32_t{2}}},
        {"x", {std::int32_t{1}}},  // not a letter of the protocol
    };
    for (const auto& c : cases) {
        MessagePtr m = NewMessage();
        EXPECT_EQ(Append(m.get(), c.signature, c.values), -EINVAL) << c.signature;
    }
}

TEST_F(CodecTest, ReadRefusesATypeOutsideTheProtocol) {
    MessagePtr m = NewMessage();
    ASSERT_GE(sd_bus_message_append(m.get(), "ix", 1, std::int64_t{2}), 0);
    ASSERT_GE(sd_bus_message_seal(m.get(), 1, 0), 0);
    Values back;
    EXPECT_EQ(Read(m.get(), back), -EINVAL);
}

TEST_F(CodecTest, LongTextFindsTheFirstTextOverTheLimitAndRewinds) {
    MessagePtr m = NewMessage();
    ASSERT_EQ(Append(m.get(), "sisas",
                     {std::string("ab"), std::int32_t{1}, std::string("abcdef"), std::vector<std::string>{"abcdefgh"}}),
              0);
    ASSERT_GE(sd_bus_message_seal(m.get(), 1, 0), 0);
    EXPECT_EQ(LongText(m.get(), 2), (std::pair<int, std::size_t>{3, 6}));
    EXPECT_EQ(LongText(m.get(), 6), (std::pair<int, std::size_t>{0, 0}));  // a list's texts are not looked in
    Values back;
    EXPECT_EQ(Read(m.get(), back), 0);
    EXPECT_EQ(back.size(), 4u);
}

TEST(CompleteTypes, SplitsASignature) {
    EXPECT_EQ(CompleteTypes("iddd"), (std::vector<std::string>{"i", "d", "d", "d"}));
    EXPECT_EQ(CompleteTypes("asias"), (std::vector<std::string>{"as", "i", "as"}));
    EXPECT_EQ(CompleteTypes(""), std::vector<std::string>{});
    EXPECT_EQ(CompleteTypes("ia"), std::vector<std::string>{"i"});  // an unfinished array is no type
}

}  // namespace
}  // namespace tavrel::peer
