// The JSON form of a whole host database (see gishost/README.md). Doubles
// read back bit for bit.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <stdexcept>
#include <string>

#include "Dataset.h"

namespace gishost {

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

QByteArray ToJson(const Dataset& data);
Dataset FromJson(const QByteArray& json);  // throws JsonError, tavrel::HostError
Dataset ReadJsonFile(const std::string& path);
// Writes beside the target, flushes that to disk and renames it into place:
// a failure (a full disk) leaves the target as it was. Throws JsonError.
void WriteJsonFile(const Dataset& data, const std::string& path);

// A double as JSON: a number when finite and not -0, else "0x" and the
// sixteen hex digits of its bits.
QJsonValue DoubleToJson(double value);
double DoubleFromJson(const QJsonValue& value, const std::string& where);

}  // namespace gishost
