#pragma once

namespace zorvi::radio {

// The board family guessed for a serial port, an update drive or a requested board.
enum class BoardFamily { Esp32, Nrf52, Rp2040, Unknown };

}  // namespace zorvi::radio
