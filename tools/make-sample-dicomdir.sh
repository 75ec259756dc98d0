#!/bin/sh
# Remakes inst/dicomdir: a DICOMDIR made by DCMTK's dcmmkdir over one image,
# a copy of inst/extdata/CT_small.dcm under a media file name (PS3.10 §8.2:
# upper-case names of at most eight characters).
set -e
cd "$(dirname "$0")/../inst"
rm -rf dicomdir && mkdir -p dicomdir/IMAGES
cp extdata/CT_small.dcm dicomdir/IMAGES/CT1
cd dicomdir && dcmmkdir --recurse IMAGES
