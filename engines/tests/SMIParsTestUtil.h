// Helpers shared by the expression engine tests: evaluate a text, render a
// tree's shape, and print values for failure messages.
#pragma once

#include "engines/SMIPars.h"

#include <gtest/gtest.h>

#include <string>

inline std::string U8(const String& s)
{
    std::string r;
    for (Char c : s) {
        if (c >= 0x20 && c < 0x80) r.push_back(char(c));
        else r += "\\u{" + std::to_string(unsigned(c)) + "}";
    }
    return r;
}

// Tokenizes the whole text into parser.
inline void ReadAll(TExpParser& parser, const String& text)
{
    parser.SetExpression(text);
    for (TExpToken* t = parser.ReadFirstToken(); t != nullptr; t = parser.ReadNextToken()) {
    }
}

// Gives node and every node below it the handler (Build hands none down).
inline void SetHandlerOnTree(TExpNode* node, const TOnEvaluate& handler)
{
    node->SetOnEvaluate(handler);
    for (Integer i = 0; i < node->GetChildCount(); ++i) SetHandlerOnTree(node->GetChild(i), handler);
}

// Evaluates text with handler on every node of its tree, or (rootOnly) on
// the root alone.
inline Variant Eval(const String& text, const TOnEvaluate& handler = nullptr, bool rootOnly = false)
{
    TExpParser parser;
    ReadAll(parser, text);
    TExpNode root(nullptr, parser.GetTokenList(), nullptr);
    if (handler && rootOnly) root.SetOnEvaluate(handler);
    root.Build();
    if (handler && !rootOnly) SetHandlerOnTree(&root, handler);
    Variant result;
    root.Calculate(result);
    return result;
}

// The tree in full parentheses: "(8-4)-2" is "((8 - 4) - 2)", a call
// "F[a; b]", a prefix operator "(- x)", an empty node "_".
inline std::string ShapeOf(const TExpNode* node)
{
    const TExpToken* t = node->GetNodeToken();
    if (t == nullptr) return "_";
    std::string text = U8(t->GetText());
    if (node->GetChildCount() == 0) return text;
    if (t->GetTokenType() == ttOperation) {
        if (node->GetChildCount() == 1) return "(" + text + " " + ShapeOf(node->GetChild(0)) + ")";
        return "(" + ShapeOf(node->GetChild(0)) + " " + text + " " + ShapeOf(node->GetChild(1)) + ")";
    }
    std::string r = text + "[";
    for (Integer i = 0; i < node->GetChildCount(); ++i) r += (i ? "; " : "") + ShapeOf(node->GetChild(i));
    return r + "]";
}

inline std::string Shape(const String& text)
{
    TExpParser parser;
    ReadAll(parser, text);
    TExpNode root(nullptr, parser.GetTokenList(), nullptr);
    root.Build();
    return ShapeOf(&root);
}

// The message of the ESMIParseException that fn raises, or "" when none.
template <class F> std::string ParseError(F fn)
{
    try {
        fn();
    } catch (const ESMIParseException& e) {
        return U8(e.GetMessage());
    }
    return "";
}
