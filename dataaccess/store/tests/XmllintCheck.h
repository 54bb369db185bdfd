// Whether xmllint, an XML parser independent of ours, takes a document: the
// check the XML writer and the rowset export tests share.
#pragma once

#include "rtl/RtlTypes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

inline std::string FindOnPath(const std::string& Program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + Program;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

// The messages of xmllint for the document, empty when it is well-formed.
inline std::string XmllintErrors(const TBytes& Document, const std::string& Name)
{
    const std::string xmllint = FindOnPath("xmllint");
    if (xmllint.empty())
        return "xmllint not found on PATH: install libxml2-utils (scripts/deps.sh)";
    const std::string file = ::testing::TempDir() + Name + ".xml";
    const std::string log = ::testing::TempDir() + Name + ".log";
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (f == nullptr)
            return "cannot write " + file;
        std::fwrite(Document.data(), 1, Document.size(), f);
        std::fclose(f);
    }
    const int rc = std::system((xmllint + " --noout '" + file + "' >'" + log + "' 2>&1").c_str());
    std::string messages;
    if (std::FILE* f = std::fopen(log.c_str(), "rb")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            messages.append(buf, n);
        std::fclose(f);
    }
    std::remove(file.c_str());
    std::remove(log.c_str());
    if (rc != 0 && messages.empty())
        messages = "xmllint failed with status " + std::to_string(rc);
    return rc == 0 ? std::string() : messages;
}

