#include "host/peer/Codec.h"

#include <cerrno>
#include <cstring>

namespace tavrel::peer {
namespace {

template <typename T>
int AppendAs(sd_bus_message* message, char type, const Value& value) {
    const T* v = std::get_if<T>(&value);
    return v ? sd_bus_message_append_basic(message, type, v) : -EINVAL;
}

int AppendTexts(sd_bus_message* message, const Value& value) {
    const auto* texts = std::get_if<std::vector<std::string>>(&value);
    if (!texts) return -EINVAL;
    int r = sd_bus_message_open_container(message, 'a', "s");
    for (std::size_t i = 0; r >= 0 && i < texts->size(); ++i)
        r = sd_bus_message_append_basic(message, 's', (*texts)[i].c_str());
    return r < 0 ? r : sd_bus_message_close_container(message);
}

int AppendOne(sd_bus_message* message, std::string_view type, const Value& value) {
    if (type == "as") return AppendTexts(message, value);
    if (type.size() != 1) return -EINVAL;
    switch (type[0]) {
        case 's': {
            const auto* text = std::get_if<std::string>(&value);
            return text ? sd_bus_message_append_basic(message, 's', text->c_str()) : -EINVAL;
        }
        case 'o': {
            const auto* path = std::get_if<ObjectPath>(&value);
            return path ? sd_bus_message_append_basic(message, 'o', path->path.c_str()) : -EINVAL;
        }
        case 'i':
            return AppendAs<std::int32_t>(message, 'i', value);
        case 'u':
            return AppendAs<std::uint32_t>(message, 'u', value);
        case 't':
            return AppendAs<std::uint64_t>(message, 't', value);
        case 'd':
            return AppendAs<double>(message, 'd', value);
        case 'n':
            return AppendAs<std::int16_t>(message, 'n', value);
        case 'b': {
            const bool* flag = std::get_if<bool>(&value);
            const int v = flag && *flag;  // sd-bus takes an int
            return flag ? sd_bus_message_append_basic(message, 'b', &v) : -EINVAL;
        }
        default:
            return -EINVAL;
    }
}

int ReadTexts(sd_bus_message* message, Value& value) {
    std::vector<std::string> texts;
    int r = sd_bus_message_enter_container(message, 'a', "s");
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    const char* text = nullptr;
    while ((r = sd_bus_message_read_basic(message, 's', &text)) > 0) texts.emplace_back(text);
    if (r < 0) return r;
    value = std::move(texts);
    return sd_bus_message_exit_container(message);
}

int ReadOne(sd_bus_message* message, char type, const char* contents, Value& value) {
    if (type == 'a') return contents && std::strcmp(contents, "s") == 0 ? ReadTexts(message, value) : -EINVAL;
    union {
        std::int32_t i;
        std::uint32_t u;
        std::uint64_t t;
        std::int16_t n;
        int b;
        double d;
        const char* s;
    } v{};
    if (!std::strchr("siutdbno", type)) return -EINVAL;
    const int r = sd_bus_message_read_basic(message, type, &v);
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    switch (type) {
        case 's':
            value = std::string(v.s);
            break;
        case 'o':
            value = ObjectPath{v.s};
            break;
        case 'i':
            value = v.i;
            break;
        case 'u':
            value = v.u;
            break;
        case 't':
            value = v.t;
            break;
        case 'd':
            value = v.d;
            break;
        case 'b':
            value = v.b != 0;
            break;
        case 'n':
            value = v.n;
            break;
    }
    return 0;
}

bool IsText(char type) { return type == 's' || type == 'o' || type == 'g'; }

// The complete type that begins the signature ("as" of "asi"); empty when
// none is whole. Nothing is allocated: every call and answer passes here.
std::string_view FirstType(std::string_view signature) {
    const std::size_t end = signature.find_first_not_of('a');
    return end == std::string_view::npos ? std::string_view{} : signature.substr(0, end + 1);
}

}  // namespace

std::vector<std::string> CompleteTypes(std::string_view signature) {
    std::vector<std::string> types;
    for (std::string_view type; !(type = FirstType(signature)).empty(); signature.remove_prefix(type.size()))
        types.emplace_back(type);
    return types;
}

// Values of another count append nothing.
int Append(sd_bus_message* message, std::string_view signature, const Values& values) {
    std::size_t count = 0;
    for (std::string_view rest = signature, type; !(type = FirstType(rest)).empty(); rest.remove_prefix(type.size()))
        ++count;
    if (count != values.size()) return -EINVAL;
    std::size_t i = 0;
    for (std::string_view type; !(type = FirstType(signature)).empty(); signature.remove_prefix(type.size()))
        if (const int r = AppendOne(message, type, values[i++]); r < 0) return r;
    return 0;
}

int Read(sd_bus_message* message, Values& values) {
    for (;;) {
        char type = 0;
        const char* contents = nullptr;
        const int r = sd_bus_message_peek_type(message, &type, &contents);
        if (r <= 0) return r;
        Value value;
        if (const int e = ReadOne(message, type, contents, value); e < 0) return e;
        values.push_back(std::move(value));
    }
}

std::pair<int, std::size_t> LongText(sd_bus_message* message, std::size_t limit) {
    std::pair<int, std::size_t> found{0, 0};
    for (int i = 1;; ++i) {
        char type = 0;
        if (sd_bus_message_peek_type(message, &type, nullptr) <= 0) break;
        if (IsText(type)) {
            const char* text = nullptr;
            if (sd_bus_message_read_basic(message, type, &text) <= 0) break;
            if (const std::size_t length = std::strlen(text); length > limit) {
                found = {i, length};
                break;
            }
        } else if (sd_bus_message_skip(message, nullptr) < 0) {
            break;  // the full read refuses it
        }
    }
    sd_bus_message_rewind(message, 1);
    return found;
}

std::string ErrorText(int negativeErrno) { return std::strerror(-negativeErrno); }

}  // namespace tavrel::peer
