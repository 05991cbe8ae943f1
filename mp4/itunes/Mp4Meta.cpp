// The tag reader's entry point, called for the first "meta" box inside
// "udta".  The "ilst" items are not read yet: only the marking that decides
// which "meta" box counts is done here.
#include "mp4/model/Mp4File.h"

namespace lib4pm {

void parse_meta(mp4file& file, stream_reader& reader, uint64_t size)
{
    if (!(file.load_mask & (load_tags | load_cover_art)) || file.staged.read)
        return;
    file.staged.read = true;
    if (size < 5)
        return;
    reader.read_u8();
    reader.read_u24be();
}

} // namespace lib4pm
