// python3 as an independent reader of what the code under test writes: a program run over
// an input, and a JSON probe built on it. Any thread; each call runs its own python3.
#pragma once

#include <string>

namespace skelvar::testing {

// Runs a python3 program with `input` on its standard input and returns what it printed;
// a failing program gives "python3 failed: <why>: <output>".
std::string Python(const std::string& program, const std::string& input);

// Parses `json` with Python's json module and prints it back as "key1,key2|<canonical>":
// the member order of the top-level object, then the whole document re-encoded with
// sorted keys. Proves the text is valid JSON and shows what it holds.
std::string JsonProbe(const std::string& json);

}  // namespace skelvar::testing
