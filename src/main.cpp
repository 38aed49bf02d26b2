// orvanta-backup: the window program. It takes no arguments.

#include "core/link_store.h"
#include "gui/main_window.h"
#include "gui/startup.h"

#include <memory>

int main(int argc, char** argv) {
    // Each bridge's proved and failed rates, from the runs before this one.
    orvanta::LinkStore::install_default();
    return orvanta::run_window_program(argc, argv,
                                       [] { return std::make_unique<orvanta::MainWindow>(); });
}
