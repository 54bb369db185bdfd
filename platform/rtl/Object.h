// Root of the object model: a class name and assignment between objects.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/RtlTypes.h"

#include <cstddef>

class TFiler;

// Where objects get their memory. By default the C heap; the memory filter
// routes objects through the memory-manager table so that their blocks are
// known as object blocks. Free must accept every block Alloc ever gave out,
// including those given out before it was installed.
struct TObjectAllocator {
    void* (*Alloc)(std::size_t size);
    void (*Free)(void* p);
};
void SetObjectAllocator(const TObjectAllocator* allocator); // nullptr: the C heap

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;

    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;
    // Construction in place stays available.
    static void* operator new(std::size_t, void* place) noexcept { return place; }
    static void operator delete(void*, void*) noexcept {}

    // The class's own name as the system reports it (e.g. in error texts).
    virtual String ClassName() const { return u"TObject"; }
};

class TPersistent : public TObject {
public:
    String ClassName() const override { return u"TPersistent"; }

    // Copies source into this object. The default asks the source to assign
    // itself (AssignTo) and raises EConvertError when neither side knows how.
    virtual void Assign(const TPersistent* source);

    // Lets a class store properties that have no published form of their
    // own (binary data, computed values) with its component settings.
    virtual void DefineProperties(TFiler* filer) { (void)filer; }

protected:
    virtual void AssignTo(TPersistent* dest) const;
    [[noreturn]] void AssignError(const TPersistent* source) const;
};
