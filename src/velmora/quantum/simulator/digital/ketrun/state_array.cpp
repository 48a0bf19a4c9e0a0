// State arrays whose amplitudes start on a cache line and that own their data as numpy's own do.
//
// numpy allocates through the handler current in the calling thread's context; for the one call
// that makes a state, that handler is one whose blocks start on a 64-byte boundary. The array keeps
// the handler that made it, so its resize reallocates and its release frees through the same one.
#include "ketrun.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION  // the oldest numpy the package runs with
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velmora::ketrun {

namespace {

// ---- the allocator ----------------------------------------------------------------------------
// A block is one of the C library's, a little longer than asked: the data starts at the first line
// boundary that leaves room for a header before it, which records the C library's pointer and the
// data's size. calloc stays calloc, so a large zeroed state is mapped lazily as before and its
// untouched pages are never written.

constexpr std::size_t kLine = 64;

struct Header {
    void* block;
    std::size_t size;
};

constexpr std::size_t kExtra = kLine + sizeof(Header);

Header* header_of(void* data) { return static_cast<Header*>(data) - 1; }

// Where the data of `block` starts.
char* line_in(void* block) {
    const auto start = reinterpret_cast<std::uintptr_t>(block) + sizeof(Header);
    return reinterpret_cast<char*>((start + kLine - 1) & ~std::uintptr_t{kLine - 1});
}

void* place(void* block, std::size_t size) {
    if (!block) return nullptr;
    char* data = line_in(block);
    *header_of(data) = Header{block, size};
    return data;
}

void* line_malloc(void*, std::size_t size) {
    if (size > SIZE_MAX - kExtra) return nullptr;
    return place(std::malloc(size + kExtra), size);
}

void* line_calloc(void*, std::size_t count, std::size_t item) {
    if (item != 0 && count > (SIZE_MAX - kExtra) / item) return nullptr;
    return place(std::calloc(count * item + kExtra, 1), count * item);
}

void* line_realloc(void*, void* data, std::size_t size) {
    if (!data) return line_malloc(nullptr, size);
    if (size > SIZE_MAX - kExtra) return nullptr;
    const Header old = *header_of(data);
    const std::size_t offset = static_cast<char*>(data) - static_cast<char*>(old.block);
    void* block = std::realloc(old.block, size + kExtra);
    if (!block) return nullptr;  // the old block stands, as numpy expects of a refusal
    // The C library kept the bytes at the old offset into the block; the line may now fall
    // elsewhere. They move before the header is written, which may lie over them.
    char* kept = static_cast<char*>(block) + offset;
    if (line_in(block) != kept) std::memmove(line_in(block), kept, std::min(old.size, size));
    return place(block, size);
}

void line_free(void*, void* data, std::size_t) {
    if (data) std::free(header_of(data)->block);
}

PyDataMem_Handler g_line_handler = {
    "velmora_line_aligned", 1, {nullptr, line_malloc, line_calloc, line_realloc, line_free}};

// ---- numpy's interface ------------------------------------------------------------------------

// numpy's C interface table and the handler's capsule, made at the first state; kept for the life
// of the process, as every array made with the handler holds the capsule.
PyObject* line_handler() {
    static PyObject* capsule = nullptr;
    if (capsule) return capsule;
    if (_import_array() < 0) throw nb::python_error();
    capsule = PyCapsule_New(&g_line_handler, "mem_handler", nullptr);
    if (!capsule) throw nb::python_error();
    return capsule;
}

// The line handler current in this thread's context while it lives; the one before it after, an
// error on the way out included.
class LineHandlerScope {
public:
    // The capsule first: numpy's table, which PyDataMem_SetHandler reads, is filled in its making.
    explicit LineHandlerScope(PyObject* handler) : previous_(PyDataMem_SetHandler(handler)) {
        if (!previous_) throw nb::python_error();
    }
    ~LineHandlerScope() {
        nb::error_scope pending;  // an error on its way out survives the restoring call
        PyObject* ours = PyDataMem_SetHandler(previous_);
        if (ours) Py_DECREF(ours);
        else PyErr_Clear();  // only a failed context set, which leaves ours current: nothing better to do
        Py_DECREF(previous_);
    }
    LineHandlerScope(const LineHandlerScope&) = delete;
    LineHandlerScope& operator=(const LineHandlerScope&) = delete;

private:
    PyObject* previous_;
};

// numpy's advice that the kernel back a large array with huge pages, given as numpy's own allocator
// gives it to an array of 4 MiB or more while its setting (madvise_hugepage) is on: from the first
// whole page to the end. numpy 1.x leaves out the arrays it allocates zeroed; a state gets it
// either way, as the passes over it sweep every page.
void advise_huge_pages(nb::handle arr) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kAdvisedFrom = std::size_t{1} << 22;
    if (!PyArray_CheckExact(arr.ptr())) return;
    auto* a = reinterpret_cast<PyArrayObject*>(arr.ptr());
    const std::size_t bytes = static_cast<std::size_t>(PyArray_NBYTES(a));
    if (bytes < kAdvisedFrom || !PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA)) return;
    static PyObject* setting = [] {
        nb::object umath = probe({PyExc_ImportError}, nb::object(),
                                 [] { return import_module("numpy._core._multiarray_umath"); });
        if (!umath.is_valid()) umath = import_module("numpy.core._multiarray_umath");
        return nb::getattr(umath, "_get_madvise_hugepage", nb::none()).release().ptr();
    }();
    if (setting != Py_None && !nb::cast<bool>(nb::handle(setting)())) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto data = reinterpret_cast<std::uintptr_t>(PyArray_DATA(a));
    const std::uintptr_t from = (data + page - 1) / page * page, end = data + bytes;
    if (end > from) madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);  // advice only
#else
    (void)arr;
#endif
}

}  // namespace

nb::object aligned_state_array(nb::handle np, const char* fill, nb::handle dim, nb::handle dtype) {
    static PyObject* const dtype_name = Py_BuildValue("(s)", "dtype");
    if (!dtype_name) throw nb::python_error();
    nb::object make = np.attr(fill);
    PyObject* args[] = {dim.ptr(), dtype.ptr()};
    nb::object arr;
    {
        LineHandlerScope scope(line_handler());
        arr = steal_or_throw(PyObject_Vectorcall(make.ptr(), args, 1, dtype_name));
    }
    advise_huge_pages(arr);
    return arr;
}

}  // namespace velmora::ketrun
