// SPDX-License-Identifier: BSD-3-Clause
// Reads the expected-output fixtures written by training/make_test_fixtures.py.
#ifndef TR_AUDIODENOISE_TESTS_FIXTURE_READER_H
#define TR_AUDIODENOISE_TESTS_FIXTURE_READER_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace trtest {

// Parses a text file line by line into frames: an "in" line opens a new frame with its float
// inputs, and an "out" line adds doubles to the latest frame. Lines with another key are skipped,
// as is an "out" before the first "in".
struct FrameCase {
    std::vector<float> in;
    std::vector<double> out;
};

// A file that cannot be opened gives an empty vector, not an error, so the caller has to check the
// count.
inline std::vector<FrameCase> readExpected(const std::string& path) {
    std::vector<FrameCase> frames;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        std::string tok;
        if (key == "in") {
            frames.emplace_back();
            while (ls >> tok) frames.back().in.push_back(std::strtof(tok.c_str(), nullptr));
        } else if (key == "out" && !frames.empty()) {
            while (ls >> tok) frames.back().out.push_back(std::strtod(tok.c_str(), nullptr));
        }
    }
    return frames;
}

}  // namespace trtest

#endif
