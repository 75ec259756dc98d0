#!/usr/bin/env bash
# Installs what a fresh machine lacks (Debian development packages, CRAN
# packages), then installs quarnel from this checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing_debs=()
# Codec libraries (zlib, libjpeg, CharLS, OpenJPEG, libjxl), and the peer
# toolkits the tests compare with (DCMTK, pydicom, dcm2niix) and use to make
# fixtures (OpenJPEG's, OpenJPH's and libjxl's command-line tools).
debs=(zlib1g-dev libjpeg-dev pkg-config libcharls-dev libopenjp2-7-dev libjxl-dev
      dcmtk python3-pydicom python3-numpy python3-pil dcm2niix libopenjp2-tools libjxl-tools
      openjph-tools)
for deb in "${debs[@]}"; do
  dpkg -s "$deb" >/dev/null 2>&1 || missing_debs+=("$deb")
done
if [ ${#missing_debs[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing_debs[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing_debs[@]}"
fi

Rscript -e '
  wanted <- c("Rcpp", "future.apply", "progressr", "future", "RNifti", "testthat", "jsonlite",
              "digest", "withr", "knitr", "rmarkdown", "markdown")
  missing <- setdiff(wanted, rownames(installed.packages()))
  if (length(missing)) {
    message("Installing R packages: ", paste(missing, collapse = ", "))
    install.packages(missing, Ncpus = 2L)
  }
  still <- setdiff(wanted, rownames(installed.packages()))
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
'

# Installed from a built tarball, so that the vignette is built and
# vignette(package = "quarnel") finds it.
build_dir=$(mktemp -d)
log="$build_dir/install.log"
{ R CMD build --no-manual . && R CMD INSTALL --no-multiarch quarnel_*.tar.gz; } >"$log" 2>&1 || {
  cat "$log"
  rm -f quarnel_*.tar.gz
  exit 1
}
rm -f quarnel_*.tar.gz
rm -rf "$build_dir"
echo "quarnel installed"
