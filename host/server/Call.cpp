#include "host/server/Call.h"

#include <cstdio>

#include "host/Operations.h"

namespace tavrel::server {

namespace {
std::string Text(const char* text) { return text ? text : ""; }
}  // namespace

Request RequestOf(sd_bus_message* message, std::string client, std::string busName) {
    return {std::move(client),
            std::move(busName),
            Text(sd_bus_message_get_path(message)),
            Text(sd_bus_message_get_interface(message)),
            Text(sd_bus_message_get_member(message)),
            Text(sd_bus_message_get_signature(message, 1)),
            message};
}

Answer ErrorAnswer(const HostError& e) {
    char code[9];
    std::snprintf(code, sizeof code, "%08X", e.code());
    return ErrorAnswer((std::string(ops::kBusErrorPrefix) + code).c_str(), e.description());
}

Answer ErrorAnswer(const char* name, std::string message) { return {{}, {}, name, std::move(message)}; }

HostError TextTooLong(int argument, const std::string& member, std::size_t bytes) {
    return HostError(hr::kInvalidArg, "Argument " + std::to_string(argument) + " of " + member.substr(0, 64) +
                                          " is too long: " + std::to_string(bytes) + " bytes, at most " +
                                          std::to_string(kMaxTextBytes));
}

void Reply(sd_bus_message* call, const Answer& answer) {
    if (!sd_bus_message_get_expect_reply(call)) return;
    sd_bus_message* reply = nullptr;
    int r = 0;
    if (answer.errorName.empty()) {
        r = sd_bus_message_new_method_return(call, &reply);
        if (r >= 0) r = Append(reply, answer.signature, answer.values);
    }
    const MessagePtr owned(reply);
    if (answer.errorName.empty() && r >= 0) {
        sd_bus_send(nullptr, reply, nullptr);
        return;
    }
    const std::string name = r < 0 ? "org.freedesktop.DBus.Error.Failed" : answer.errorName;
    const std::string text = r < 0 ? "Cannot answer: " + ErrorText(r) : answer.errorMessage;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_error_set(&error, name.c_str(), text.c_str());
    sd_bus_reply_method_error(call, &error);
    sd_bus_error_free(&error);
}

}  // namespace tavrel::server
