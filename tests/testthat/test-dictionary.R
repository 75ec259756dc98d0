test_that("placeholder until the dictionary tests land", {
  expect_equal(nrow(dict_table()), 5091L)
})
