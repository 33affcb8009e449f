// Runs one piece of the start-up or one save as whoever starts it, for tests that need another
// user than the test's own.
//   start_peer data-folder      print the data folder the start-up would use, or "refused: " and why
//   start_peer save PATH TEXT   save TEXT at PATH as save_text does; print "saved" or "failed: " and why

#include <cstdio>
#include <cstring>

#include "app/dispatch/desktop.hpp"
#include "app/start_up.hpp"

int main(int argc, char** argv) {
    using namespace zorvi;
    if (argc == 2 && std::strcmp(argv[1], "data-folder") == 0) {
        auto folder = app::data_folder(shell::process_env());
        if (folder)
            std::printf("%s\n", folder->c_str());
        else
            std::printf("refused: %s\n", folder.error().message().c_str());
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "save") == 0) {
        auto saved = app::dispatch::write_text_file(argv[2], argv[3]);
        if (saved)
            std::printf("saved\n");
        else
            std::printf("failed: %s\n", saved.error().message().c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: start_peer data-folder | save PATH TEXT\n");
    return 2;
}
