/*
 * Turns the fields of a JSON target into display text or flags without failing on a missing key or
 * an unexpected type. The public functions look a key up through find, then either convert the
 * value or use a fallback.
 */
#include "widgets/target_fields.h"

#include "widgets/number_text.h"

namespace ritmora::target_fields {

namespace {

// The pointer goes into `target` and holds only while that object is left unchanged.
const Json* find(const Json& target, const char* key) {
    if (!target.is_object()) return nullptr;
    auto it = target.find(key);
    return it == target.end() ? nullptr : &*it;
}

QString json_text(const Json& v) {
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    if (v.is_number_integer()) return QString::fromStdString(v.dump());
    // Drops an empty fraction, so a port stored as 8000.0 shows as "8000", which parse_whole
    // accepts.
    if (v.is_number()) return short_number_text(v.get<double>());
    return QString::fromStdString(v.dump());
}

}  // namespace

QString text(const Json& target, const char* key, const QString& missing) {
    const Json* v = find(target, key);
    return v ? json_text(*v) : missing;
}

bool flag(const Json& target, const char* key, bool missing) {
    const Json* v = find(target, key);
    if (!v) return missing;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0.0;
    // A string, even "false", and null both end here.
    return missing;
}

QString protocol(const Json& target) {
    const Json* v = find(target, "protocol");
    return v && v->is_string() ? json_text(*v) : QStringLiteral("udp");
}

QString number(const Json& target, const char* key, double missing) {
    const Json* v = find(target, key);
    if (!v) return fraction_number_text(missing);
    if (v->is_number_float()) return fraction_number_text(v->get<double>());
    return json_text(*v);
}

}  // namespace ritmora::target_fields
