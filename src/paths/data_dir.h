// Where the programs keep their files: the per-user data folder.
//
// Below every other library, so a client that never touches the ledger still
// finds the folder the node and the wallet share. Thread-safe: no shared state.
#pragma once

#include <filesystem>
#include <string>

namespace vrax::paths {

// The user's data folder: $HOME/VRAX (the password database's home folder when
// HOME is unset or empty, "./VRAX" when neither is known).
std::filesystem::path DATA_DIR();

// Creates the folder and its missing parents, each owner-only (0700, whatever
// the umask): they hold wallets, ledgers and logs. An existing folder is fine
// and keeps its mode. Throws std::runtime_error naming the path and the
// system's error, and when the path is there but is no folder.
void ensure_data_dir(const std::filesystem::path& dir);

// The current UTC time as "YYYYmmddTHHMMSSZ", for the names of files kept
// beside a data file (a replaced chain, a mempool file moved aside).
std::string utc_file_stamp();

}  // namespace vrax::paths
