#include "corvane/app/cli_setup.h"

#include <iostream>

#include "corvane/app/cli_store.h"

namespace corvane::app {

int cmd_init(const Args& args) {
  open_db(args).close();
  std::cout << "Initialized database: " << command_db_path(args).string() << "\n";
  return 0;
}

void register_setup_commands(CommandParser& parser) {
  parser.command("init", "Initialize the local SQLite database").handler(cmd_init);
}

}  // namespace corvane::app
