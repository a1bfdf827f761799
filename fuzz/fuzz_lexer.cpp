/*
 * Fuzzer: the score scanner alone, on any text, with a piece of text pushed
 * in the middle of the scan as a block insertion would, so that reading
 * past tokens and the input stack meet every kind of token.
 */
#include <cstring>
#include <string>

#include "compiler/compiler.h"
#include "compiler/compiler_internal.h"
#include "fuzz_common.h"
#include "grammar.tab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_scratch();
    compiler_reset();
    settings.verbose = 0;

    /* the first byte chooses after which token a piece is pushed */
    int push_after = size > 0 ? data[0] : -1;
    std::string text((const char *)data + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);
    char *code = (char *)malloc(text.size() + 1);
    memcpy(code, text.c_str(), text.size() + 1);
    push_source(code, "fuzz.kvs");

    for (int n = 0; n < 1000000; n++) {
        int t = yylex();
        if (t == 0)
            break;
        if (t == BLOCK)
            free(yylval.p);
        if (n == push_after) {
            const char piece[] = "c4 $x ( d ) `f` {";
            char *p = (char *)malloc(sizeof piece);
            memcpy(p, piece, sizeof piece);
            push_code(p);
        }
    }
    compiler_reset();
    return 0;
}
