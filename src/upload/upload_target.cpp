/*
 * Reads a service answer into an UploadTarget without failing on its shape: both public overloads
 * go through one template, which takes over a member only when its JSON type fits and leaves the
 * field unset otherwise.
 */
#include "upload/upload_target.h"

namespace qv {
namespace {

template <typename Json>
std::optional<std::string> text_member(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->template get<std::string>();
}

template <typename Json>
UploadTarget read_target(const Json& value) {
    UploadTarget target;
    if (!value.is_object()) {
        return target;
    }
    target.key = text_member(value, "key");
    target.url = text_member(value, "url");
    target.method = text_member(value, "method");
    if (const auto exists = value.find("exists"); exists != value.end() && exists->is_boolean()) {
        target.exists = exists->template get<bool>();
    }
    // Accepts whole numbers from zero up, however they are stored: a signed 5 gives 5, while -1
    // and 5.0 leave the field unset. The unsigned test comes first, so a value above the signed
    // range is not read as int64.
    if (const auto bytes = value.find("bytes");
        bytes != value.end() && bytes->is_number_integer() &&
        (bytes->is_number_unsigned() || bytes->template get<std::int64_t>() >= 0)) {
        target.bytes = bytes->template get<std::uint64_t>();
    }
    // An object without a text endpoint still gives an offer, with the endpoint empty, so a set
    // tus alone does not prove a usable address.
    if (const auto tus = value.find("tus"); tus != value.end() && tus->is_object()) {
        target.tus = TusOffer{text_member(*tus, "endpoint").value_or(""),
                              text_member(*tus, "bucket").value_or("")};
    }
    if (const auto headers = value.find("headers");
        headers != value.end() && headers->is_object()) {
        for (const auto& [name, header_value] : headers->items()) {
            if (header_value.is_string()) {
                target.headers.push_back({name, header_value.template get<std::string>()});
            }
        }
    }
    return target;
}

}  // namespace

UploadTarget read_upload_target(const nlohmann::json& value) {
    return read_target(value);
}

UploadTarget read_upload_target(const nlohmann::ordered_json& value) {
    return read_target(value);
}

}  // namespace qv
