// Where a line keeps its records when --db is not given, for job run and kvat log alike.
#pragma once

#include <string>

namespace kvat {

// $XDG_DATA_HOME/kvat/line.db, else ~/.local/share/kvat/line.db; on Windows, which keeps a JSON
// lines log instead of the database, %LOCALAPPDATA%\kvat\line.jsonl. Throws CommandError (usage)
// when the environment names no such folder.
std::string default_db_location();

// Makes the folder the default location lies in, as on a station's first run. Throws
// CommandError (usage) naming the folder and the reason when it cannot be made.
void make_db_folder(const std::string &location);

} // namespace kvat
