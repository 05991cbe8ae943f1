// Loses two blocks in one pass of the event loop: one of its own, 4242
// bytes, and one inside the font library.  Run under LeakSanitizer with the
// desktop's suppressions, the report must name its own block and only that:
// the rules that hide what the font and desktop libraries keep must not
// hide a block the program loses in a callback of the loop.
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace {

void* volatile gHeld = nullptr;

__attribute__((noinline)) void LoseOwnBlock() {
    gHeld = malloc(4242);
    gHeld = nullptr;
}

__attribute__((noinline)) bool LoseFontLibraryBlock() {
    void* library = dlopen("libfontconfig.so.1", RTLD_NOW);
    if (!library)
        return false;
    auto create = reinterpret_cast<void* (*)()>(dlsym(library, "FcPatternCreate"));
    if (!create)
        return false;
    gHeld = create();
    gHeld = nullptr;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int status = 0;
    QTimer::singleShot(0, &app, [&status] {
        LoseOwnBlock();
        if (!LoseFontLibraryBlock()) {
            fprintf(stderr, "leak probe: cannot load fontconfig\n");
            status = 2;
        }
        QCoreApplication::quit();
    });
    app.exec();
    return status;
}
