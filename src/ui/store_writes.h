#pragma once
// What the writer thread reports of the store writes it made for the windows (the favourites,
// the history window's removals, measured loudness). The work step takes them in the order
// the writes were queued (App::take_store_replies).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "radio/directory.h"

namespace ui {

// A favourite toggled in radio.sqlite: added when the store did not hold it, else removed;
// or the store's error.
struct FavWritten {
    radio::Station station;
    bool add = false;
    std::optional<std::string> error;
};

// The favourites as radio.sqlite lists them after every write queued before the read; none
// when the read failed.
struct FavsRead {
    std::optional<std::vector<radio::Station>> favs;
};

// Paths removed from the play history, with each one's error (none when it was removed).
// `how` names the single removal's gesture; empty for a removal of several rows.
struct HistForgotten {
    std::vector<std::string> paths;
    std::vector<std::optional<std::string>> errors;
    std::string how;
};

// Loudness written to the library store (or refused: the store then holds what it held).
struct LoudnessWritten {
    std::uint64_t write = 0;
    std::vector<std::string> paths;
};

using StoreReply = std::variant<FavWritten, FavsRead, HistForgotten, LoudnessWritten>;

}  // namespace ui
