#pragma once
// Points one function that a loaded DLL imports elsewhere, by rewriting its
// slot in the DLL's import address table, and puts it back when it goes. The
// Windows stand-in for the preloaded fixture library of the Linux bridge
// tests: a test sees what the DLL passes to that function.

#include <windows.h>

#include <cstring>

namespace tavimj::test {

class ImportRedirect {
public:
    ImportRedirect(HMODULE module, const char* dll, const char* function, void* replacement)
        : slot_(findSlot(module, dll, function)) {
        if (slot_ != nullptr && !exchange(replacement, original_)) slot_ = nullptr;
    }
    ~ImportRedirect() {
        void* replaced = nullptr;
        if (slot_ != nullptr) exchange(original_, replaced);
    }
    ImportRedirect(const ImportRedirect&) = delete;
    ImportRedirect& operator=(const ImportRedirect&) = delete;

    // False when the module imports no such function by name.
    bool active() const { return slot_ != nullptr; }
    // Where the slot pointed before: the imported function itself.
    void* original() const { return original_; }

private:
    static ULONG_PTR* findSlot(HMODULE module, const char* dll, const char* function) {
        auto* base = reinterpret_cast<BYTE*>(module);
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (imports.VirtualAddress == 0) return nullptr;
        for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0; ++d) {
            // The names are in the lookup table; the address table holds
            // the bound addresses.
            if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0 || d->OriginalFirstThunk == 0)
                continue;
            auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
            auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
            for (; names->u1.AddressOfData != 0; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
                const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
                    return reinterpret_cast<ULONG_PTR*>(&slots->u1.Function);
            }
        }
        return nullptr;
    }

    bool exchange(void* target, void*& previous) {
        DWORD protection = 0;
        if (!VirtualProtect(slot_, sizeof(*slot_), PAGE_READWRITE, &protection)) return false;
        previous = reinterpret_cast<void*>(*slot_);
        *slot_ = reinterpret_cast<ULONG_PTR>(target);
        VirtualProtect(slot_, sizeof(*slot_), protection, &protection);
        return true;
    }

    ULONG_PTR* slot_;
    void* original_ = nullptr;
};

}  // namespace tavimj::test
