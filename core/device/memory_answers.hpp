#pragma once

#include <string>

namespace wek::device {

// A stub that can tell which of its operations it answers from memory: at once, without the
// headset, and holding no lock across a device call. The server answers those on its receiving
// thread, even while another request runs long at the stub.
class IMemoryAnswers {
public:
    virtual bool answersFromMemory(const std::string& feature, const std::string& operation) const = 0;

protected:
    ~IMemoryAnswers() = default;
};

}  // namespace wek::device
