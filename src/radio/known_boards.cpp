/*
 * Remembers which board answered on which USB identity, in a small JSON file. remember_board looks
 * up the port's USB identity, reads the file into a map, lays the entries from known_board_entries
 * over it and writes the whole map back. find_known_board reads the same keys the other way. Both
 * rest on one convention: an entry with two empty texts marks a serial number as shared, and the
 * port key then decides.
 */
#include "radio/known_boards.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "meshtastic/json/text.hpp"
#include "util/atomic_file.hpp"

namespace zorvi::radio {

using nlohmann::json;

std::string known_board_key(const UsbInfo& usb) {
    // An empty serial number counts as none. Vendor 0x12ab with serial "77" gives "12ab:77"; the
    // vendor is padded to four hex digits.
    if (usb.serial && !usb.serial->empty()) return fmt::format("{:04x}:{}", usb.vid, *usb.serial);
    return fmt::format("{:04x}:{:04x}@{}", usb.vid, usb.pid, usb.location.value_or(""));
}

namespace {

// The same form that known_board_key falls back to, so for a board without a serial number both
// keys are equal.
std::string port_key(const UsbInfo& usb) {
    return fmt::format("{:04x}:{:04x}@{}", usb.vid, usb.pid, usb.location.value_or(""));
}

bool has_serial(const UsbInfo& usb) { return usb.serial && !usb.serial->empty(); }

bool shared_mark(const KnownBoard& b) { return b.hw_model.empty() && b.pio_env.empty(); }

}  // namespace

std::optional<KnownBoard> find_known_board(const KnownBoards& boards, const UsbInfo& usb) {
    auto it = boards.find(known_board_key(usb));
    if (it == boards.end()) return std::nullopt;
    if (!shared_mark(it->second)) return it->second;
    // Without a serial number the port key is the key just tried, so a second lookup could find
    // nothing new.
    if (!has_serial(usb)) return std::nullopt;
    auto by_port = boards.find(port_key(usb));
    if (by_port == boards.end() || shared_mark(by_port->second)) return std::nullopt;
    return by_port->second;
}

std::vector<std::pair<std::string, KnownBoard>> known_board_entries(const KnownBoards& boards, const UsbInfo& usb,
                                                                  const KnownBoard& board) {
    const auto key = known_board_key(usb);
    if (!has_serial(usb) || !usb.location) return {{key, board}};
    // Another board under the same serial number, unless it was the one remembered on this very
    // port (the same board, flashed with other firmware since).
    const auto it = boards.find(key), here = boards.find(port_key(usb));
    // Say serial S holds board A, remembered on port 1. Board B answering under S on port 2 finds
    // no A there, so S becomes the shared mark and port 2 gets B. B answering on port 1 finds A
    // there, counts as A reflashed, and replaces it under both keys. Once S is marked, it stays
    // marked.
    const bool shared = it != boards.end() && (shared_mark(it->second) ||
                                               (it->second != board && (here == boards.end() || here->second != it->second)));
    return {{key, shared ? KnownBoard{} : board}, {port_key(usb), board}};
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
                // The file's outer object is depth one and a board's own object depth two, so
                // equal names nested deeper are not counted.
                if (names.size() == 2 && parsed.is_string()) {
                    const auto& name = parsed.get_ref<const std::string&>();
                    if ((name == "hwModel" || name == "pioEnv") && !names.back().insert(name).second) repeated = true;
                }
                break;
            default: break;
        }
        // True keeps every value; the callback only watches.
        return true;
    };
    // The last argument turns exceptions off: bad syntax yields a discarded value, tested next.
    json value = json::parse(text.begin(), text.end(), watch, false);
    if (value.is_discarded() || repeated || !value.is_object()) return std::nullopt;

    KnownBoards boards;
    for (const auto& [key, entry] : value.items()) {
        if (!entry.is_object()) return std::nullopt;
        auto hw = entry.find("hwModel");
        auto env = entry.find("pioEnv");
        // Both texts must be present as strings; other members of a board are accepted and
        // dropped.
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
        // The comma goes before each entry but the first, so none trails the last.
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

void remember_board(const DataDir& data_dir, const std::string& port, const ProbeIdentity& identity,
                    const KnownBoardOptions& options) {
    if (!options.usb_for_port) return;
    auto usb = options.usb_for_port(port);
    if (!usb) return;
    const KnownBoard board{identity.hw_model, identity.pio_env};
    // Probes and ready connections may remember boards at the same time; each rewrites the whole
    // file through one temporary sibling, so they take turns.
    static std::mutex file_turn;
    std::lock_guard turn(file_turn);
    // Read while holding the lock: if two callers read the same old file, the later write would
    // drop the earlier one's board.
    auto boards = read_known_boards(data_dir);
    // The entries are worked out in full before the loop changes the map, so the sharing decision
    // sees the boards as they were read.
    for (auto& [key, entry] : known_board_entries(boards, *usb, board)) {
        if (options.remembered) options.remembered(key, entry);
        boards[key] = entry;
    }
    auto path = known_boards_path(data_dir);
    if (!path) return;
    // The error code overload keeps a failed directory creation from throwing.
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    (void)write_file_atomic(*path, known_boards_text(boards));
}

}  // namespace zorvi::radio
