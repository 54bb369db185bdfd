// A small forward-only XML reader and writer for the database-access library.
//
// The reader is a scanner for well-formed, simple documents, not a validating
// parser: it looks for the next "<", classifies the tag by the characters
// after it and reads up to the tag's terminator. The SQL Server provider
// reads Service Broker and query-notification messages with it over a
// string; over a stream it reads UTF-8 in blocks of 8,192 bytes and keeps
// only the text the current node still needs. An element's text is
// everything up to the element's end tag, so a child element inside mixed
// content comes back as part of the parent's text.
//
// The writer builds start tags in a buffer so that attributes can still be
// inserted after the tag was begun, and hands finished text to a
// StreamWriter, which encodes it into a stream. The memory dataset's XML
// rowset export and the dataset services write through it.
#pragma once

#include "store/CLRClasses.h"
#include "store/CRParser.h"

#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "rtl/Streams.h"

#include <cstddef>
#include <map>
#include <vector>

KVX_DECLARE_EXCEPTION(XmlException, Exception);

enum XmlNodeType { ntNone, ntElement, ntAttribute, ntEndElement, ntComment, ntDeclaration, ntDocumentType, ntText };

enum class XmlReadState { Initial, Interactive, Error, EndOfFile, Closed };

enum XmlFormatting { fmtNone, fmtIndented };

enum XmlWriteState { wsAttribute, wsClosed, wsContent, wsElement, wsStart };

// Decodes the character references the system's own writers produce, in
// one pass from left to right, so that a decoded "&" never starts another
// reference. Any other reference is left as it is.
String XmlUnescape(const String& S);
// "&", both quotes, "<" and ">" as hexadecimal character references; the
// result is safe inside either kind of attribute quotes and in element text.
// A code unit XML 1.0 cannot carry at all (C0 controls other than tab, LF
// and CR, U+FFFE, U+FFFF, a lone surrogate) becomes the text "&amp;#x"
// hex ";", which XmlUnescape turns back into that code unit.
String XmlEscape(const String& S);

// The lexer of a start tag's attribute text: identifiers, strings, ":" and
// "=". Names may hold "-" and "." as XML names do.
class TXmlParser : public TParser {
public:
    explicit TXmlParser(const String& Text);
    String ClassName() const override { return u"TXmlParser"; }

    // The next lexem's code; Lexem is the identifier as written or the
    // string without its quotes, empty for any other lexem.
    Integer GetNextIdent(String& Lexem);

protected:
    void InitParser() override;
    bool IsAlpha(Char C) override;
};

class XmlTextReader : public TObject {
public:
    // Reads UTF-8 from the stream's current position; the stream is not
    // owned and must outlive the reader.
    explicit XmlTextReader(TStream* Stream);
    explicit XmlTextReader(const String& Str);
    ~XmlTextReader() override;
    String ClassName() const override { return u"XmlTextReader"; }

    // Moves to the next node; false at the end of the text or at a start or
    // end tag that is never closed. Raises XmlException for a malformed
    // comment, declaration, document type or attribute list.
    bool Read();

    // Makes attribute i current (Name, Value, Prefix); XmlException
    // "Attribute not found (%d)" when there is no such attribute.
    void MoveToAttribute(Integer i);
    // The same for the first attribute with that name (case-sensitive);
    // false when there is none.
    bool MoveToAttribute(const String& AName);

    // The value of attribute Index, or of the first attribute named
    // AttrName; EStringListError "List index out of bounds (%d)" when there
    // is none.
    String GetItems(Integer Index) const;
    String GetItems(const String& AttrName) const;

    const String& GetName() const { return FName; }
    const String& GetPrefix() const { return FPrefix; }
    const String& GetValue() const { return FValue; }
    XmlNodeType GetNodeType() const { return FNodeType; }
    XmlReadState GetReadState() const { return FState; }
    Integer GetAttributeCount() const { return static_cast<Integer>(FAttrNames.size()); }
    bool GetHasAttributes() const { return !FAttrNames.empty(); }
    // The reader keeps no element stack.
    Integer GetDepth() const { return 0; }
    bool GetEof() const;

private:
    static constexpr Integer StreamBlockSize = 8192;

    bool LoadBlock();
    bool HasChar(std::size_t Index);
    std::size_t Find(const String& S, std::size_t From, bool Consume);
    std::size_t FindEndTag(const String& AName, std::size_t From);
    bool MatchText(const String& S);
    bool FindText(const String& S);
    bool ReadTo(const String& S, String& Text, std::size_t Extra);
    void DropUsedText();
    void SkipToEnd();
    bool IsTextAhead();

    bool ReadElement();
    bool ReadEndElement();
    void ReadComment();
    void ReadDeclaration();
    void ReadDocumentType();
    void ReadText();
    void ParseAttributes(const String& S);

    // The text loaded and not yet dropped: over a string the whole text, over
    // a stream the decoded blocks from the one holding the scan position on.
    String FWindow;
    TStream* FStream = nullptr;
    TBytes FTmpBlock;
    // Bytes of a UTF-8 character cut by a block boundary, decoded with the
    // next block.
    TBytes FCarry;
    Int64 FStreamPosition = 0;
    Int64 FFullSize = 0;
    Integer FLastBlockSize = 0;
    bool FStreamDone = false;
    // 0-based scan position in FWindow.
    std::size_t FActualPosition = 0;
    // Position in the whole text of FWindow's first character.
    Int64 FWindowOffset = 0;
    // The last end-tag search per element name: where it began and where it
    // found the tag (-1: nowhere), as positions in the whole text.
    struct TEndTagSearch {
        Int64 From;
        Int64 At;
    };
    static constexpr std::size_t MaxEndTagSearches = 64;
    std::map<String, TEndTagSearch> FEndTags;

    String FPrefix;
    String FValue;
    String FName;
    XmlNodeType FNodeType = ntNone;
    std::vector<String> FAttrNames;
    std::vector<String> FAttrPrefix;
    std::vector<String> FAttrValues;
    XmlReadState FState = XmlReadState::Initial;
    // The last element read, as written in its tag (prefix included, a
    // closing slash left out), and whether that tag closed itself.
    String FCurrElementName;
    bool FCurrElementClosed = false;
    // The scan position rests on the ">" of the last start tag read.
    bool FAfterStartTag = false;
};

class StreamWriter : public TObject {
public:
    // Writes a file in the ANSI code page: appended to when Append is set and
    // the file exists, else created (an existing file is emptied).
    StreamWriter(const String& Path, bool Append);
    // Writes to a stream it does not own; a nil encoding means the ANSI code
    // page.
    StreamWriter(TStream* Output, Encoding* AEncoding);
    ~StreamWriter() override;
    String ClassName() const override { return u"StreamWriter"; }

    // Every write goes straight to the stream.
    void Close() {}
    void Flush() {}
    void Write(const String& Value);
    void WriteLine(const String& Value);

private:
    TStream* FStream = nullptr;
    bool FReleaseStream = false;
    Encoding* FEncoding = nullptr;
};

class XmlTextWriter : public TObject {
public:
    // The stream writer is not owned and must outlive this writer.
    explicit XmlTextWriter(StreamWriter* W);
    ~XmlTextWriter() override;
    String ClassName() const override { return u"XmlTextWriter"; }

    // Hands the buffered text to the stream writer.
    void Close();

    void WriteStartElement(const String& LocalName);
    void WriteStartElement(const String& LocalName, const String& Ns);
    void WriteStartElement(const String& Prefix, const String& LocalName, const String& Ns);
    void WriteAttributeString(const String& LocalName, const String& Value);
    void WriteAttributeString(const String& Prefix, const String& LocalName, const String& Value, const String& Ns);
    // The raw write: Text goes out as it is, not escaped.
    void WriteString(const String& Text);
    void WriteElementString(const String& LocalName, const String& Value);
    void WriteElementString(const String& LocalName, const String& Ns, const String& Value);
    void WriteEndElement();
    void WriteFullEndElement();

    XmlFormatting GetFormatting() const { return FFormatting; }
    void SetFormatting(XmlFormatting Value) { FFormatting = Value; }
    Integer GetIndentation() const { return FIndentation; }
    void SetIndentation(Integer Value) { FIndentation = Value; }
    Char GetIndentChar() const { return FIndentChar; }
    void SetIndentChar(Char Value) { FIndentChar = Value; }
    Char GetQuoteChar() const { return FQuoteChar; }
    void SetQuoteChar(Char Value) { FQuoteChar = Value; }
    XmlWriteState GetWriteState() const { return FWriteState; }

private:
    String Indent() const;
    String Quoted(const String& S) const;
    void CloseStartTag();
    void FlushText();
    void EndElementInFull();

    String FText;
    XmlFormatting FFormatting = fmtNone;
    Integer FIndentation = 2;
    Char FIndentChar = u' ';
    Char FQuoteChar = u'"';
    XmlWriteState FWriteState = wsStart;
    Integer FDepth = 0;
    // Where the next attribute of the open start tag goes in FText.
    std::vector<std::size_t> FPosStack;
    std::vector<String> FTagStack;
    StreamWriter* FWriter = nullptr;
};
