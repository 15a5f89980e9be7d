#pragma once
#include <string>

namespace ps2 {

// Upper-cases ASCII letters only, byte by byte: disc names and guest paths are not locale text.
inline void upper_case_ascii(std::string& text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
}

inline void lower_case_ascii(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

}  // namespace ps2
