#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "radio/state.hpp"

namespace zorvi::radio {

// The USB identity of a serial port, as the system reports it.
struct UsbInfo {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> serial;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    // The bus, "-", and the hub port chain joined by "." (as in 1-1.4).
    std::optional<std::string> location;

    friend bool operator==(const UsbInfo&, const UsbInfo&) = default;
};

// What is remembered of a board that once answered as a Meshtastic radio.
struct KnownBoard {
    std::string hw_model;
    std::string pio_env;

    friend bool operator==(const KnownBoard&, const KnownBoard&) = default;
};

// By known-board key, in ascending byte order.
using KnownBoards = std::map<std::string, KnownBoard>;

// "vvvv:SERIAL" when the board has a serial number, else "vvvv:pppp@LOCATION" (nothing after "@"
// without a location): no port path, so a board keeps its memory on another port.
std::string known_board_key(const UsbInfo& usb);

// The board remembered for `usb`. A serial number that two different boards answered under (a
// bridge's factory serial) is no identity: such boards are told apart by the hub port they were
// remembered on.
std::optional<KnownBoard> find_known_board(const KnownBoards& boards, const UsbInfo& usb);

// The entries that remember `board` for `usb` over `boards`: its key, and for a board with a
// serial number and a hub port also that port; a serial number already remembered for a
// different board on another port is marked as shared (a board with empty texts).
std::vector<std::pair<std::string, KnownBoard>> known_board_entries(const KnownBoards& boards, const UsbInfo& usb,
                                                                  const KnownBoard& board);

// The application data directory, where known-boards.json lives; none without a home directory.
using DataDir = std::optional<std::filesystem::path>;

// known-boards.json in the application data directory; none without one.
std::optional<std::filesystem::path> known_boards_path(const DataDir& data_dir);

// The whole file or nothing: any fault in it (a member without both texts, a text given twice,
// anything after the closing brace) gives none.
std::optional<KnownBoards> parse_known_boards(std::string_view text);

// Two-space indentation, no line feed after the closing brace; "{}" when empty.
std::string known_boards_text(const KnownBoards& boards);

// The remembered boards; empty when there is no file or it cannot be read as a whole.
KnownBoards read_known_boards(const DataDir& data_dir);

// The USB identity of the serial port at `port`; none for a port without one, that is gone, or
// whose board cannot be told apart from another one present.
using UsbLookup = std::function<std::optional<UsbInfo>(const std::string& port)>;

struct KnownBoardOptions {
    // The device list's serial scan; nothing is remembered when unset.
    UsbLookup usb_for_port;
    // Told of each board remembered, before the file is written (and without a data directory).
    std::function<void(const std::string& key, const KnownBoard& board)> remembered;
};

// Records the identity's board model and build for the board on `port` in known-boards.json.
// Reports nothing: a port without USB identity, no data directory or a failed write leave the
// file as it was.
void remember_board(const DataDir& data_dir, const std::string& port, const ProbeIdentity& identity,
                    const KnownBoardOptions& options = {});

}  // namespace zorvi::radio
