#include "radio/known_boards.hpp"

#include <fmt/format.h>
#include <libudev.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "meshtastic/json/text.hpp"
#include "util/atomic_file.hpp"

namespace zorvi::radio {
namespace {

using nlohmann::json;

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

std::optional<std::string> attribute(udev_device* device, const char* name) {
    const char* value = udev_device_get_sysattr_value(device, name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::uint16_t> hex_id(udev_device* device, const char* name) {
    auto text = attribute(device, name);
    if (!text) return std::nullopt;
    try {
        std::size_t used = 0;
        unsigned long v = std::stoul(*text, &used, 16);
        if (used == 0 || v > 0xFFFF) return std::nullopt;
        return static_cast<std::uint16_t>(v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string known_board_key(const UsbInfo& usb) {
    if (usb.serial && !usb.serial->empty()) return fmt::format("{:04x}:{}", usb.vid, *usb.serial);
    return fmt::format("{:04x}:{:04x}@{}", usb.vid, usb.pid, usb.location.value_or(""));
}

std::optional<std::filesystem::path> known_boards_path(const DataDir& data_dir) {
    if (!data_dir) return std::nullopt;
    return *data_dir / "known-boards.json";
}

std::optional<KnownBoards> parse_known_boards(std::string_view text) {
    // The parser keeps the last of two equal names, so repeats inside a board are caught here.
    std::vector<std::set<std::string>> names;
    bool repeated = false;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: names.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!names.empty()) names.pop_back();
                break;
            case json::parse_event_t::key:
                if (names.size() == 2 && parsed.is_string()) {
                    const auto& name = parsed.get_ref<const std::string&>();
                    if ((name == "hwModel" || name == "pioEnv") && !names.back().insert(name).second) repeated = true;
                }
                break;
            default: break;
        }
        return true;
    };
    json value = json::parse(text.begin(), text.end(), watch, false);
    if (value.is_discarded() || repeated || !value.is_object()) return std::nullopt;

    KnownBoards boards;
    for (const auto& [key, entry] : value.items()) {
        if (!entry.is_object()) return std::nullopt;
        auto hw = entry.find("hwModel");
        auto env = entry.find("pioEnv");
        if (hw == entry.end() || env == entry.end() || !hw->is_string() || !env->is_string()) return std::nullopt;
        boards[key] = KnownBoard{hw->get<std::string>(), env->get<std::string>()};
    }
    return boards;
}

std::string known_boards_text(const KnownBoards& boards) {
    if (boards.empty()) return "{}";
    std::string out = "{";
    bool first = true;
    for (const auto& [key, board] : boards) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        meshtastic::json::append_quoted(out, key);
        out += ": {\n    \"hwModel\": ";
        meshtastic::json::append_quoted(out, board.hw_model);
        out += ",\n    \"pioEnv\": ";
        meshtastic::json::append_quoted(out, board.pio_env);
        out += "\n  }";
    }
    out += "\n}";
    return out;
}

KnownBoards read_known_boards(const DataDir& data_dir) {
    auto path = known_boards_path(data_dir);
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {};
    return parse_known_boards(text.str()).value_or(KnownBoards{});
}

std::optional<UsbInfo> usb_info_for_port(const std::string& port) {
    std::error_code ec;
    auto real = std::filesystem::canonical(port, ec);
    if (ec) return std::nullopt;
    std::unique_ptr<udev, UdevDeleter> context(udev_new());
    if (!context) return std::nullopt;
    std::unique_ptr<udev_device, UdevDeleter> tty(
        udev_device_new_from_subsystem_sysname(context.get(), "tty", real.filename().c_str()));
    if (!tty) return std::nullopt;
    // Owned by the tty device.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb", "usb_device");
    if (!usb) return std::nullopt;
    auto vid = hex_id(usb, "idVendor");
    auto pid = hex_id(usb, "idProduct");
    if (!vid || !pid) return std::nullopt;
    UsbInfo info{*vid, *pid, attribute(usb, "serial"), attribute(usb, "manufacturer"), attribute(usb, "product"), {}};
    // The USB device's own name is its topology path, as in 1-1.4.
    if (const char* name = udev_device_get_sysname(usb)) info.location = name;
    return info;
}

void remember_board(const DataDir& data_dir, const std::string& port, const ProbeIdentity& identity,
                    const KnownBoardOptions& options) {
    auto usb = options.usb_for_port ? options.usb_for_port(port) : usb_info_for_port(port);
    if (!usb) return;
    auto path = known_boards_path(data_dir);
    if (!path) return;
    // Probes and ready connections may remember boards at the same time; each rewrites the whole
    // file through one temporary sibling, so they take turns.
    static std::mutex file_turn;
    std::lock_guard turn(file_turn);
    auto boards = read_known_boards(data_dir);
    boards[known_board_key(*usb)] = KnownBoard{identity.hw_model, identity.pio_env};
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    (void)write_file_atomic(*path, known_boards_text(boards));
}

}  // namespace zorvi::radio
