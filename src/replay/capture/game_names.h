#pragma once
// How program names and window titles are compared with the tables of games and of programs that
// are never games. A program is the lower-cased file name of a process's program: "cs2",
// "firefox-esr", or "eldenring.exe" for a Windows game run through a compatibility layer.
//
// Both the capture's window classification and the overlay's game watcher keep tables of Windows
// names of their own; the names of a Linux desktop's programs and the Linux names of games are
// kept here, once, so the two agree on a Linux desktop.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelko::capture {

// True when word occurs in text with no letter or digit right before or right after it, a number
// next to a letter counting as a boundary: "cod" is a word of "cod.exe", "cod_mw" and "cod4", not
// of "codium", "vscodium" or "code"; "cs2" is one of "cs2launcher". Bytes of UTF-8 sequences count
// as letters.
bool contains_word(std::string_view text, std::string_view word);

// A games-table row names a program: the same name, or the row's name without its ".exe" ending
// as a whole word of the program ("bg3" in "bg3_dx11.exe", "terraria" in "terraria.bin.x86_64").
bool program_matches_row(std::string_view program, std::string_view row_executable);

// A program that is never a game: on the given list of Windows names (a native program is also
// looked up with ".exe" appended), or one of a Linux desktop's own programs (browsers, terminals,
// editors and IDEs, file managers, office programs, media players, chat clients, creative tools,
// game clients, the desktop shell, compositors, screen lockers and this program), a versioned
// file name ("gimp-2.10") counting as its plain one.
bool is_never_a_game(std::string_view program, std::span<const std::string_view> windows_names);

// The name of a game known by its Linux program, tried after the Windows rows: "Minecraft" for
// a window titled with the word Minecraft of a "java" process, the window's title for a Source
// engine game ("hl2_linux"), and a few native games. None when no row matches.
std::optional<std::string> linux_game_name(std::string_view program, std::string_view title);

}  // namespace pelko::capture
