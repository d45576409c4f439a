#pragma once
// Provider keys kept in the desktop's secret store (the Secret Service that
// GNOME Keyring, KWallet and KeePassXC provide), for a program started from
// the desktop's menu, whose environment holds none of the keys a shell
// exported. Read only: nothing here creates, changes or unlocks an item, and
// nothing is asked of a store that does not run.
//
// An item is the program's when it carries the attribute
// SECRET_APPLICATION_ATTRIBUTE with the value SECRET_APPLICATION; its
// SECRET_VARIABLE_ATTRIBUTE names the variable (e.g. "QVRN_IMAGE_API_KEY")
// whose value it holds:
//   secret-tool store --label='KestruneAI QVRN_IMAGE_API_KEY' application kestruneai variable QVRN_IMAGE_API_KEY
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kestrune::platform {

inline constexpr const char* SECRET_APPLICATION_ATTRIBUTE = "application";
inline constexpr const char* SECRET_APPLICATION = "kestruneai";
inline constexpr const char* SECRET_VARIABLE_ATTRIBUTE = "variable";

// Whether a session bus can be reached without starting one: the address in
// DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in $XDG_RUNTIME_DIR. (Asked
// for a bus that neither names, the D-Bus library would launch a bus of its
// own.)
bool session_bus_reachable();

// The values of the program's items in the session's secret store whose
// variable `wanted` accepts, by variable name. Only unlocked items are read (a
// locked keyring is not unlocked, so no prompt ever stops the start); a value's
// trailing line end, which `echo ... | secret-tool store` adds, is dropped, and
// an empty value is none. Empty, without a word, when no session bus is
// reachable, no secret store runs on it (none is started) or the store fails.
std::map<std::string, std::string> secret_store_values(const std::function<bool(const std::string&)>& wanted);

// Puts into the key store every key variable (KeyStore::is_key_variable) that
// the secret store holds and the key store lacks or holds empty: keys from the
// environment win. Returns how many were added.
int load_keys_from_secret_store();

// The key variables whose items the secret store holds locked, as the
// lookups so far found them (sorted, each once). Any thread.
std::vector<std::string> locked_key_variables();

// Why the selected image model has no key, in the seller's words: a locked
// keyring on the seller's own desktop is told as such (unlock it, or export
// the variable), else the key is not configured.
std::string missing_key_sentence();

}  // namespace kestrune::platform
