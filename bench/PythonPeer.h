// A peer written in Python (mutagen), called in this process through the
// embedded interpreter, so that both sides of a comparison do the same work
// without one paying a process start and an interpreter's start-up.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace bench {

class PythonPeer {
public:
    // `script` defines the functions later called by name; false (with
    // Python's error printed) when it does not run.
    bool Load(const char* script)
    {
        if (!Py_IsInitialized())
            Py_InitializeEx(0);
        return PyRun_SimpleString(script) == 0;
    }

    // Calls `function(a, b)` of the script; false when it raised.
    bool Call(const char* function, const std::string& a, const std::string& b)
    {
        PyObject* main = PyImport_AddModule("__main__");  // borrowed
        PyObject* f = main ? PyObject_GetAttrString(main, function) : nullptr;
        PyObject* r = f ? PyObject_CallFunction(f, "ss", a.c_str(), b.c_str()) : nullptr;
        Py_XDECREF(f);
        if (!r) {
            PyErr_Print();
            return false;
        }
        Py_DECREF(r);
        return true;
    }
};

}  // namespace bench
