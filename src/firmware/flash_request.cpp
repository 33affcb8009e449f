/*
 * Turns a JSON value into a FlashRequest and stops at the first fault. read_flash_request accepts
 * an object or a seven-element array and reduces both to the same seven pointers, so read_members
 * holds one set of rules for both shapes. From there read_source and read_mode decode the two
 * members that name a variant, and the strict helpers check the plain ones. The fixed reading
 * order decides which fault is reported when a request has several.
 */
#include "firmware/flash_request.hpp"

#include <fmt/format.h>

#include "firmware/strict_json.hpp"
#include "util/try.hpp"

namespace zorvi::firmware {
namespace {

using strict::Json;

// The "kind" member picks the variant, and only that variant's own member is read afterwards:
// {"kind": "file", "path": "a.bin"} gives source::File, and a "version" beside it is not looked
// at.
Result<Source> read_source(const Json& v) {
    TRY(strict::expect_object(v, "internally tagged enum Source"));
    TRY_ASSIGN(kind, strict::string(v, "kind"));
    if (kind == "release") {
        TRY_ASSIGN(version, strict::string(v, "version"));
        return Source{source::Release{version}};
    }
    if (kind == "file") {
        TRY_ASSIGN(path, strict::string(v, "path"));
        return Source{source::File{path}};
    }
    return fail(fmt::format("unknown variant `{}`, expected `release` or `file`", kind));
}

Result<FlashMode> mode_named(const std::string& name) {
    if (name == "update") return FlashMode::update;
    if (name == "full") return FlashMode::full;
    return fail(fmt::format("unknown variant `{}`, expected `update` or `full`", name));
}

// "update", or the one-key object {"update": null}.
Result<FlashMode> read_mode(const Json& v) {
    if (v.is_string()) return mode_named(v.get<std::string>());
    if (v.is_object() && v.size() == 1) {
        // The key is judged before its value, so {"fast": 1} fails as an unknown variant and
        // {"full": 1} as an invalid type.
        TRY_ASSIGN(mode, mode_named(v.begin().key()));
        if (!v.begin().value().is_null()) return fail(strict::invalid_type(v.begin().value(), "unit variant"));
        return mode;
    }
    return fail(strict::invalid_type(v, "enum FlashMode"));
}

// The members in declaration order; an absent one is null.
Result<FlashRequest> read_members(const Json* key, const Json* src, const Json* mode, const Json* backup,
                                  const Json* passphrase, const Json* board, const Json* architecture) {
    // Stands in for an absent optional member, so absent and null take the same way through
    // optional_string_value.
    static const Json null_value;
    FlashRequest r;
    if (!key) return fail(strict::missing_field("deviceKey"));
    TRY_ASSIGN(device_key, strict::string_value(*key));
    r.device_key = device_key;
    if (!src) return fail(strict::missing_field("source"));
    TRY_ASSIGN(source, read_source(*src));
    r.source = source;
    if (!mode) return fail(strict::missing_field("mode"));
    TRY_ASSIGN(m, read_mode(*mode));
    r.mode = m;
    if (!backup) return fail(strict::missing_field("backup"));
    TRY_ASSIGN(b, strict::boolean_value(*backup));
    r.backup = b;
    TRY_ASSIGN(pass, strict::optional_string_value(passphrase ? *passphrase : null_value));
    r.backup_passphrase = pass;
    TRY_ASSIGN(bd, strict::optional_string_value(board ? *board : null_value));
    r.board = bd;
    TRY_ASSIGN(arch, strict::optional_string_value(architecture ? *architecture : null_value));
    r.architecture = arch;
    return r;
}

}  // namespace

Result<FlashRequest> read_flash_request(const Json& v) {
    if (v.is_object()) {
        auto m = [&](std::string_view name) { return strict::member(v, name); };
        return read_members(m("deviceKey"), m("source"), m("mode"), m("backup"), m("backupPassphrase"), m("board"),
                            m("architecture"));
    }
    if (v.is_array()) {
        // Position is the only link to a member here, so an unused optional still needs its place
        // in the array: six elements already fail.
        if (v.size() != 7)
            return fail(fmt::format("invalid length {}, expected struct FlashRequest with 7 elements", v.size()));
        return read_members(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    }
    return fail(strict::invalid_type(v, "struct FlashRequest"));
}

}  // namespace zorvi::firmware
