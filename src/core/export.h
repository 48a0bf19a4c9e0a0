// What the core library offers the code that links it. The core is one shared library per process
// (so that its thread pool, thread count, kernel choice, stop hook and memory ledger exist once,
// whichever extension modules are loaded), built with hidden visibility: a function, class or
// variable of its interface carries VELMORA_CORE_API, and nothing else leaves the library.
//
// A class that carries it exports its out-of-line members and its type information (an exception
// type caught in another library); its inline members stay hidden in every library that compiles
// them. State behind an inline function of a header (a counter read on the hot path) is an
// exported variable defined once in the library, never a static of the inline function.
#pragma once

#if defined(_WIN32)
#if defined(VELMORA_CORE_BUILD)
#define VELMORA_CORE_API __declspec(dllexport)
#else
#define VELMORA_CORE_API __declspec(dllimport)
#endif
#else
#define VELMORA_CORE_API __attribute__((visibility("default")))
#endif
