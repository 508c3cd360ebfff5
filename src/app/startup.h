// The module start-up steps, in their fixed order, run by main before anything else.
#pragma once

namespace skelvar::app {

// 1. the parser's application object (named after the program's base name, help flag);
// 2. the scrape-settings flags; 3. the help flag's short letter, the `config` flag and the
// empty exporter collector registry; 4. the consumer collector; 5. the rate-limit flags.
// Also keeps the arguments after the program name for Server::SetUp, and first raises the
// soft limit on open files to the hard limit.
void RunStartup(int argc, char** argv);

}  // namespace skelvar::app
