#pragma once

namespace apputil {

/// Whether the open files `a` and `b` hold the same bytes, read whole from their start to their
/// end (the descriptors' positions stay where they are). The files are read side by side in
/// chunks and the comparison stops at the first difference. A read error on either side, or one
/// file ending before the other (as read now, whatever their sizes said before), means not the
/// same.
bool SameContent(int a, int b);

}  // namespace apputil
