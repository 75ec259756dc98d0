# Tag lookups: one million mixed tags through dict_lookup_tags, against a
# plain R baseline that matches the same tags against the table's tag column
# and indexes the four text columns.
#   Rscript bench/dictionary.R
suppressPackageStartupMessages(library(quarnel))
source("bench/harness.R")

set.seed(20261216)
n <- 1e6
table <- quarnel:::dict_table()
mixed <- c(
  sample(table$tag, 0.6 * n, replace = TRUE),                        # known
  0x00090000 + sample(0x0010:0x10FF, 0.15 * n, replace = TRUE),      # private
  0x60000000 + 0x20000 * sample(0:127, 0.1 * n, replace = TRUE) +    # overlay patterns
    sample(c(0x0010, 0x0011, 0x3000), 0.1 * n, replace = TRUE),
  0x00080000 + sample(0xF000:0xFFFF, 0.1 * n, replace = TRUE),       # unknown
  rep(NA_real_, 0.05 * n)                                            # NA
)
tags <- sample(mixed)

baseline <- function(tags) {
  rows <- match(tags, table$tag)
  data.frame(vr = table$vr[rows], vm = table$vm[rows], name = table$name[rows],
             keyword = table$keyword[rows], retired = table$retired[rows],
             stringsAsFactors = FALSE)
}

# The first call builds the indexes and touches fresh memory; the timings
# that follow are the harness's medians.
time_warm <- function(f) {
  f()
  bench_time(f())
}

t_lookup <- time_warm(function() quarnel:::dict_lookup_tags(tags))
t_base <- time_warm(function() baseline(tags))
keywords <- sample(table$keyword, n, replace = TRUE)
t_keyword <- time_warm(function() quarnel:::dict_keyword_to_tag(keywords))
t_keyword_base <- time_warm(function() table$tag[match(keywords, table$keyword)])

bench_record("1e6 mixed tags", "dict_lookup_tags (ns/tag)", 1e9 * t_lookup / n, "ns")
bench_record("1e6 mixed tags", "match() + indexing baseline (ns/tag)", 1e9 * t_base / n, "ns")
bench_record("1e6 mixed tags", "lookup / baseline", t_lookup / t_base, "x")
bench_record("1e6 keywords", "dict_keyword_to_tag (ns/keyword)", 1e9 * t_keyword / n, "ns")
bench_record("1e6 keywords", "match() baseline (ns/keyword)", 1e9 * t_keyword_base / n, "ns")
bench_save("dictionary")
