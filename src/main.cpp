// orvanta-backup: the window program. It takes no arguments.

#include "gui/main_window.h"
#include "gui/startup.h"

#include <memory>

int main(int argc, char** argv) {
    return orvanta::run_window_program(argc, argv,
                                       [] { return std::make_unique<orvanta::MainWindow>(); });
}
