// Several values of one field are joined by CR inside the program; the
// setting "Tag-MultiValDelimiter" names the text that joins them inside the
// music files. These convert a tag set between the two forms.
#pragma once

#include "base/text/XStr.h"

class NTag;

// The setting's text; empty when unset.
XStr GetMultiValDelimiter();
// Every occurrence of the delimiter in every element's value becomes CR
// (nothing happens for an empty delimiter).
void ConvertMultiValDelimiterToCR(NTag& tags, const XStr& delimiter);
void ConvertMultiValDelimiterToCR(NTag& tags);
// Every CR becomes the delimiter (nothing happens for an empty delimiter).
void ConvertCRToMultiValDelimiter(NTag& tags, const XStr& delimiter);
void ConvertCRToMultiValDelimiter(NTag& tags);
