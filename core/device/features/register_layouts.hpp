#pragma once

#include <cstdint>
#include <span>

namespace wek::device::stubs::kadrel::features {

// Which side of the codec knows a field.
enum class FieldSide : std::uint8_t { Both, ParseOnly, WriteOnly };

// One named bit range of a 64-bit register word.
struct RegisterFieldLayout {
    const char* name;
    std::uint8_t lowBit;
    std::uint8_t width;
    FieldSide side = FieldSide::Both;
};

// Bit layout of one register block. idKey is the key the parser reports the register id
// under (null: none); idBits is how many low bits the writer fills from the register id.
struct RegisterBlockLayout {
    const char* idKey;
    std::uint8_t idBits;
    bool writerStartsFromZero;
    std::span<const RegisterFieldLayout> fields;  // in the order the writer applies them
};

const RegisterBlockLayout& synapLayout();
const RegisterBlockLayout& refLayout();
const RegisterBlockLayout& nervLayout();
const RegisterBlockLayout& motorLayout();
const RegisterBlockLayout& cmsDrlLayout();
const RegisterBlockLayout& featuresLayout();
const RegisterBlockLayout& definitionLayout();
const RegisterBlockLayout& routingLayout();
const RegisterBlockLayout& bucketLayout();

}  // namespace wek::device::stubs::kadrel::features
