/*
 * Converts record fields to and from JSON and checks names. Texts pass through std::string.
 * Missing or null keys become std::nullopt for optional fields. Date-times travel as milliseconds
 * since the epoch, and an invalid date-time is written as null.
 */
#include "data/tables/table_support.h"

#include "data/database_errors.h"

namespace tavlin::detail
{

Json toJson(const QString &text)
{
    return text.toStdString();
}

Json toJson(const std::optional<QString> &text)
{
    return text ? Json(text->toStdString()) : Json(nullptr);
}

Json toJson(const std::optional<qint64> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json toJson(const QDateTime &time)
{
    return time.isValid() ? Json(time.toMSecsSinceEpoch()) : Json(nullptr);
}

QString textFromJson(const Json &json, const char *key)
{
    // at() throws when the key is missing, so required texts must be present.
    return QString::fromStdString(json.at(key).get<std::string>());
}

std::optional<QString> optionalTextFromJson(const Json &json, const char *key)
{
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

std::optional<qint64> optionalIntFromJson(const Json &json, const char *key)
{
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return std::nullopt;
    return it->get<qint64>();
}

QDateTime dateTimeFromJson(const Json &json, const char *key)
{
    // The key must hold an integer; at() or get() throw otherwise.
    return QDateTime::fromMSecsSinceEpoch(json.at(key).get<qint64>());
}

void validateName(const Value<QString> &name)
{
    // An absent slot is not checked, so an update that leaves the name alone passes.
    if (!name.present())
        return;
    // Counts UTF-16 code units: an empty name has length 0 and throws "was 0".
    const auto length = name->size();
    if (length < 1 || length > 255)
        throw InvalidDataException("name: must be 1 to 255 characters long, was " +
                                   std::to_string(length));
}

} // namespace tavlin::detail
