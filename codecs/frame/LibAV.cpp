#include "codecs/frame/LibAV.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

STLibAV gLibAV;

namespace {

struct LoadState {
    bool loaded = false;
    std::string why;
};

// The sonames come from the build (the versions of the headers); a program
// built without them cannot know which ABI the headers describe.
#ifndef CZ_LIBAVUTIL_SONAME
#error "CZ_LIBAVUTIL_SONAME must name the libavutil the headers belong to"
#endif

void* Open(const char* soname, std::string& why)
{
    // RTLD_LOCAL: nothing else in the process finds these symbols by accident.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* said = dlerror();
        why = std::string("cannot load ") + soname + " (the Monkey's Audio and ALAC decoders need it): " +
              (said ? said : "unknown error");
    }
    return handle;
}

LoadState Load()
{
    LoadState state;
    STLibAV table;
    // In dependency order; the handles stay open for the life of the process.
    void* util = Open(CZ_LIBAVUTIL_SONAME, state.why);
    void* codec = util ? Open(CZ_LIBAVCODEC_SONAME, state.why) : nullptr;
    void* format = codec ? Open(CZ_LIBAVFORMAT_SONAME, state.why) : nullptr;
    if (!format)
        return state;
#define CZ_LIBAV_RESOLVE(library, name)                                                             \
    table.name = reinterpret_cast<decltype(table.name)>(dlsym(library, #name));                     \
    if (!table.name) {                                                                              \
        state.why = std::string("the loaded lib") + "av" #library " has no function " #name;             \
        return state;                                                                               \
    }
    CZ_LIBAV_FUNCTIONS(CZ_LIBAV_RESOLVE)
#undef CZ_LIBAV_RESOLVE
    gLibAV = table;
    state.loaded = true;
    return state;
}

} // namespace

const STLibAV* LoadLibAV(XStr* why)
{
    static std::once_flag once;
    static LoadState state;
    std::call_once(once, [] { state = Load(); });
    if (!state.loaded && why)
        *why = XStr(state.why.c_str(), true);
    return state.loaded ? &gLibAV : nullptr;
}
