/*
 * Each object owns one Perl interpreter: the constructor starts it on a do-nothing program, Load
 * evaluates a script into it, and Call runs one of that script's subroutines. If the start fails
 * the pointer stays null, and Load and Call return false.
 */
#include "bench/peers/PerlPeer.h"

#include <EXTERN.h>
#include <perl.h>

#include <cstdio>

// Perl modules with C parts (Encode, POSIX, ...) are loaded through
// DynaLoader, which an embedding program has to boot itself.
EXTERN_C void boot_DynaLoader(pTHX_ CV* cv);

namespace {

void InitXS(pTHX)
{
    newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader, __FILE__);
}

}  // namespace

namespace bench {

PerlPeer::PerlPeer()
{
    // Perl's system set-up belongs to the process, not to an interpreter, so later peers skip it.
    static bool systemReady = false;
    if (!systemReady) {
        int argc = 0;
        char** argv = nullptr;
        char** env = nullptr;
        PERL_SYS_INIT3(&argc, &argv, &env);
        systemReady = true;
    }
    PerlInterpreter* my_perl = perl_alloc();
    if (!my_perl)
        return;
    perl_construct(my_perl);
    // Makes END blocks run in perl_destruct instead of at the end of perl_run, before any script
    // is loaded.
    PL_exit_flags |= PERL_EXIT_DESTRUCT_END;
    char empty[] = "", e[] = "-e", zero[] = "0";
    char* args[] = {empty, e, zero, nullptr};
    if (perl_parse(my_perl, InitXS, 3, args, nullptr) != 0 || perl_run(my_perl) != 0) {
        perl_destruct(my_perl);
        perl_free(my_perl);
        return;
    }
    interpreter = my_perl;
}

PerlPeer::~PerlPeer()
{
    if (auto* my_perl = static_cast<PerlInterpreter*>(interpreter)) {
        PERL_SET_CONTEXT(my_perl);
        perl_destruct(my_perl);
        perl_free(my_perl);
    }
}

bool PerlPeer::Load(const char* script)
{
    auto* my_perl = static_cast<PerlInterpreter*>(interpreter);
    if (!my_perl)
        return false;
    PERL_SET_CONTEXT(my_perl);
    // FALSE leaves a script error in $@ for the check below instead of dying.
    eval_pv(script, FALSE);
    if (SvTRUE(ERRSV)) {
        std::fprintf(stderr, "perl: %s\n", SvPV_nolen(ERRSV));
        return false;
    }
    return true;
}

bool PerlPeer::Call(const char* function, const std::string& a)
{
    auto* my_perl = static_cast<PerlInterpreter*>(interpreter);
    if (!my_perl)
        return false;
    PERL_SET_CONTEXT(my_perl);
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    // The explicit length keeps embedded NUL bytes; being mortal, the copy is released by
    // FREETMPS.
    XPUSHs(sv_2mortal(newSVpvn(a.data(), a.size())));
    PUTBACK;
    call_pv(function, G_DISCARD | G_EVAL);
    const bool died = SvTRUE(ERRSV);
    if (died)
        std::fprintf(stderr, "perl: %s\n", SvPV_nolen(ERRSV));
    FREETMPS;
    LEAVE;
    return !died;
}

}  // namespace bench
