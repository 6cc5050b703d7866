// Compiled, never run: each CASE names something host/Operations.h lacks,
// and the build must refuse it (host/CMakeLists.txt checks the compiler's
// message). Without CASE it compiles: the names are the table's.
#include "host/Operations.h"

namespace ops = tavrel::ops;

template <ops::Name kIface>
std::string_view In(ops::Member<kIface> member) {
    return member.op.in;
}

#if CASE == 1  // a proxy's operation
std::string_view bad = In<"ITavrelContourPart">("GetVertexes");
#elif CASE == 2  // an operation of another interface
const ops::Operation& bad = ops::Op<"ITavrelMap", "GetVertex">();
#elif CASE == 3  // an interface
const ops::Interface& bad = ops::InterfaceOf("ITavrelVectorMaps");
#elif CASE == 4  // a call a model enters
std::string_view bad = ops::kCall<"ITavrelContourPart", "GetVertexes">;
#elif CASE == 5  // a control method
std::string_view bad = ops::ControlName("ExitAtCal").Name();
#else
std::string_view good = In<"ITavrelContourPart">("GetVertex");
const ops::Operation& alsoGood = ops::Op<"ITavrelMap", "Name">();
constexpr std::string_view call = ops::kCall<"ITavrelContourPart", "GetVertex">;
static_assert(call == "ITavrelContourPart.GetVertex");
std::string_view control = ops::ControlName("ExitAtCall").Name();
#endif
