# Runs the whole test suite against the installed package, from the package
# root:  Rscript tools/run-tests.R
# Ends with a plain "N passed, N failed, N skipped" line (counting tests)
# and a non-zero exit status when anything failed.
Sys.setenv(NOT_CRAN = "true")
results <- testthat::test_dir(
  "tests/testthat",
  package = "quarnel",
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
tests <- as.data.frame(results)
failed <- tests$failed > 0 | tests$error
skipped <- !failed & tests$skipped
cat(sprintf("%d passed, %d failed, %d skipped\n",
            sum(!failed & !skipped), sum(failed), sum(skipped)))
quit(status = if (any(failed)) 1 else 0)
