// The formatters of table cells and text fields: numbers behind a cell
// turned into display text and, where the user may type, back into numbers.
// Each is a plain object with the three operations of a formatter (display
// text, editing text, typed text); ui/qt adapts them to item delegates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// The value behind a cell: nothing, a number of one of three kinds, or text.
using SNCFormatValue = std::variant<std::monostate, int64_t, uint64_t, double, std::string>;

class SNCFormatter {
public:
    virtual ~SNCFormatter() = default;
    virtual std::string stringForObjectValue(const SNCFormatValue& value) const = 0;
    virtual std::string editingStringForObjectValue(const SNCFormatValue& value) const {
        return stringForObjectValue(value);
    }
    // Reads typed text: true when it was accepted (out holds the value);
    // false with the reason in error.
    virtual bool getObjectValue(SNCFormatValue* out, const std::string& text, std::string* error) const = 0;
};

// File sizes in the program's size format; typing is refused.
class SNCFileSizeFormatter : public SNCFormatter {
public:
    bool blankIfNull = false;
    std::string formatValue(uint64_t bytes) const;
    std::string stringForObjectValue(const SNCFormatValue& value) const override;
    std::string editingStringForObjectValue(const SNCFormatValue&) const override { return {}; }
    bool getObjectValue(SNCFormatValue* out, const std::string& text, std::string* error) const override;
};

// Decibels: "3 dB", "-1.50 dB"; typed numbers clamped to the bounds.
class SNCDecibelFormatter : public SNCFormatter {
public:
    std::optional<double> minValue, maxValue;
    static std::string formatNumber(double value);
    std::string stringForObjectValue(const SNCFormatValue& value) const override;
    bool getObjectValue(SNCFormatValue* out, const std::string& text, std::string* error) const override;
};

// Frequencies in hertz: "44100 Hz"; typed text may carry Hz, kHz, MHz, GHz.
class SNCFrequencyFormatter : public SNCFormatter {
public:
    std::optional<int64_t> minValue, maxValue;
    static std::string formatNumber(int64_t value);
    std::string stringForObjectValue(const SNCFormatValue& value) const override;
    bool getObjectValue(SNCFormatValue* out, const std::string& text, std::string* error) const override;
};

// Upper-case hexadecimal, optionally with a fixed number of digits.
class SNCHexFormatter : public SNCFormatter {
public:
    std::optional<int> digits;
    std::string importVal(uint64_t value) const;
    std::string stringForObjectValue(const SNCFormatValue& value) const override;
    bool getObjectValue(SNCFormatValue* out, const std::string& text, std::string* error) const override;
};

// Durations in milliseconds shown as h:mm:ss (with .mmm when not whole).
class SNCTimeFormatter : public SNCFormatter {
public:
    static std::string formatValueMS(uint64_t ms, bool forceHours);
    std::string stringForObjectValue(const SNCFormatValue& value) const override;
    bool getObjectValue(SNCFormatValue* out, const std::string& text, std::string* error) const override;
};

// Durations in whole seconds shown as m:ss, or h:mm:ss from an hour on.
class CDTimeFormatter : public SNCFormatter {
public:
    std::string stringForObjectValue(const SNCFormatValue& value) const override;
    bool getObjectValue(SNCFormatValue* out, const std::string& text, std::string* error) const override;
};

// Text whose leading and trailing blanks are shown as middle dots, so that
// they stay visible; the user edits the real text.
class SNTrailingDotsFormatter : public SNCFormatter {
public:
    static std::string overrideTrailing(const std::string& text);
    std::string stringForObjectValue(const SNCFormatValue& value) const override;
    std::string editingStringForObjectValue(const SNCFormatValue& value) const override;
    bool getObjectValue(SNCFormatValue* out, const std::string& text, std::string* error) const override;
};
