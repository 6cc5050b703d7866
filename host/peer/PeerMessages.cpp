#include "host/peer/PeerMessages.h"

#include <QDBusObjectPath>
#include <cerrno>
#include <cstring>

namespace tavrel::peer {
namespace {

int AppendOne(sd_bus_message* message, char type, const QVariant& value) {
    switch (type) {
        case 'i': {
            const std::int32_t v = value.toInt();
            return sd_bus_message_append_basic(message, type, &v);
        }
        case 'n': {
            const std::int16_t v = value.value<short>();
            return sd_bus_message_append_basic(message, type, &v);
        }
        case 'b': {
            const int v = value.toBool();
            return sd_bus_message_append_basic(message, type, &v);
        }
        case 'd': {
            const double v = value.toDouble();
            return sd_bus_message_append_basic(message, type, &v);
        }
        case 's':
            return sd_bus_message_append_basic(message, type, value.toString().toUtf8().constData());
        case 'o':
            return sd_bus_message_append_basic(message, type,
                                               value.value<QDBusObjectPath>().path().toUtf8().constData());
        default:
            return -EINVAL;
    }
}

int ReadOne(sd_bus_message* message, char type, QVariant& value) {
    union {
        std::int32_t i;
        std::int16_t n;
        int b;
        double d;
        const char* s;
    } v{};
    const int r = sd_bus_message_read_basic(message, type, &v);
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    switch (type) {
        case 'i':
            value = v.i;
            break;
        case 'n':
            value = QVariant::fromValue<short>(v.n);
            break;
        case 'b':
            value = v.b != 0;
            break;
        case 'd':
            value = v.d;
            break;
        case 's':
            value = QString::fromUtf8(v.s);
            break;
        case 'o':
            value = QVariant::fromValue(QDBusObjectPath(QString::fromUtf8(v.s)));
            break;
        default:
            return -EINVAL;
    }
    return 0;
}

}  // namespace

int Append(sd_bus_message* message, std::string_view signature, const QVariantList& args) {
    if (static_cast<qsizetype>(signature.size()) != args.size()) return -EINVAL;
    for (std::size_t i = 0; i < signature.size(); ++i)
        if (const int r = AppendOne(message, signature[i], args[static_cast<qsizetype>(i)]); r < 0) return r;
    return 0;
}

int Read(sd_bus_message* message, QVariantList& args) {
    for (;;) {
        char type = 0;
        const int r = sd_bus_message_peek_type(message, &type, nullptr);
        if (r < 0) return r;
        if (r == 0) return 0;
        QVariant value;
        if (const int e = ReadOne(message, type, value); e < 0) return e;
        args.append(value);
    }
}

std::string ErrorText(int negativeErrno) { return std::strerror(-negativeErrno); }

}  // namespace tavrel::peer
