// Scope owners for Win32 handles and system-allocated buffers, so every path releases them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vostel::host::win {

// A kernel handle closed with CloseHandle. Both null and INVALID_HANDLE_VALUE mean "none".
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : _h(h) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : _h(std::exchange(other._h, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            _h = std::exchange(other._h, nullptr);
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return _h; }
    bool valid() const { return _h != nullptr && _h != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return valid(); }
    void reset() {
        if (valid())
            ::CloseHandle(_h);
        _h = nullptr;
    }

private:
    HANDLE _h = nullptr;
};

// Memory the system hands out with LocalAlloc (DPAPI blobs, SID strings). When `wipeBytes` is set,
// that many bytes are overwritten with zeros before the memory goes back.
class LocalMemory {
public:
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() { reset(); }

    void reset() {
        if (_p) {
            if (_wipeBytes)
                ::SecureZeroMemory(_p, _wipeBytes);
            ::LocalFree(_p);
        }
        _p = nullptr;
        _wipeBytes = 0;
    }
    // Takes ownership of `p`; `wipeBytes` bytes of it are zeroed on release.
    void adopt(void* p, std::size_t wipeBytes) {
        reset();
        _p = p;
        _wipeBytes = wipeBytes;
    }
    void* get() const { return _p; }

private:
    void* _p = nullptr;
    std::size_t _wipeBytes = 0;
};

// A byte buffer that is overwritten with zeros before it is freed (plaintext, blobs, file bytes).
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(std::size_t n) : _b(n) {}
    SecureBytes(const std::uint8_t* p, std::size_t n) : _b(p, p + n) {}
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;
    SecureBytes(SecureBytes&& other) noexcept : _b(std::move(other._b)) { other._b.clear(); }
    SecureBytes& operator=(SecureBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            _b = std::move(other._b);
            other._b.clear();
        }
        return *this;
    }
    ~SecureBytes() { wipe(); }

    std::uint8_t* data() { return _b.data(); }
    const std::uint8_t* data() const { return _b.data(); }
    std::size_t size() const { return _b.size(); }
    bool empty() const { return _b.empty(); }
    std::uint8_t& operator[](std::size_t i) { return _b[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return _b[i]; }
    bool operator==(const SecureBytes& other) const { return _b == other._b; }
    SecureBytes clone() const { return SecureBytes(_b.data(), _b.size()); }

    void wipe() {
        if (!_b.empty())
            ::SecureZeroMemory(_b.data(), _b.size());
        _b.clear();
    }

private:
    std::vector<std::uint8_t> _b;
};

} // namespace vostel::host::win
