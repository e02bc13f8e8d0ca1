"""scikit-learn's own estimator checks on the classifiers of hv.learn and
on hv.encoders.FeatureEncoder.

The classifiers take hypervectors (a hv.Block, Bags or counting bundles),
never float arrays, so on their own they fail every check that fits them
on float data: those are listed below as expected failures. To run the
checks that matter for a classifier (labels and classes_, one class,
decision_function against predict, fit idempotent, sample order and
subset invariance, pickle, partial_fit) they also run on a pipeline whose
first step encodes the float rows (hv.encoders.FeatureEncoder); what fails
there is listed with its reason. FeatureEncoder runs them on its own too:
what fails there comes from its answering hv.Blocks (not arrays) and from
its refusing impossible parameters when it is made.
"""

import pytest

sklearn_checks = pytest.importorskip("sklearn.utils.estimator_checks")
from sklearn.pipeline import Pipeline, make_pipeline  # noqa: E402

import hv  # noqa: E402
import hv.encoders  # noqa: E402
import hv.learn  # noqa: E402

M1 = hv.Model.MODEL_64K_8BIT

FLOAT_SAMPLES = "the classifiers take hypervectors, and the check fits them on float arrays"
BARE = dict.fromkeys([
    "check_classifier_data_not_an_array", "check_classifiers_classes",
    "check_classifiers_one_label", "check_classifiers_regression_target",
    "check_classifiers_train", "check_complex_data", "check_dict_unchanged",
    "check_dont_overwrite_parameters", "check_dtype_object", "check_estimator_sparse_array",
    "check_estimator_sparse_matrix", "check_estimator_sparse_tag", "check_estimators_dtypes",
    "check_estimators_empty_data_messages", "check_estimators_fit_returns_self",
    "check_estimators_nan_inf", "check_estimators_overwrite_params",
    "check_estimators_partial_fit_n_features", "check_estimators_pickle",
    "check_f_contiguous_array_estimator", "check_fit1d", "check_fit2d_1feature",
    "check_fit2d_1sample", "check_fit2d_predict1d", "check_fit_check_is_fitted",
    "check_fit_idempotent", "check_fit_score_takes_y", "check_methods_sample_order_invariance",
    "check_methods_subset_invariance", "check_n_features_in", "check_n_features_in_after_fitting",
    "check_pipeline_consistency", "check_positive_only_tag_during_fit",
    "check_readonly_memmap_input", "check_requires_y_none", "check_supervised_y_2d",
    "check_supervised_y_no_nan",
], FLOAT_SAMPLES)

PIPELINE = {
    "check_dont_overwrite_parameters":
        "a Pipeline fits its steps in place (scikit-learn's own pipelines fail it too)",
    "check_estimators_overwrite_params":
        "a Pipeline fits its steps in place (scikit-learn's own pipelines fail it too)",
    "check_classifiers_regression_target":
        "labels are any hashable values, floats included (as hv.count_groups takes them): "
        "a float target is a set of classes, not refused as continuous",
    "check_supervised_y_no_nan":
        "the classifier refuses NaN and infinite labels with its own ValueError; the check "
        "wants scikit-learn's wording from a Pipeline",
    "check_estimators_nan_inf":
        "FeatureEncoder takes infinite features as the ends of their range (Level and "
        "Thermometer clip them) and learns ranges from the finite values alone",
}

BLOCK_OUT = "transform answers a hv.Block of vectors, not a numpy array the check can read"
ENCODER = {
    "check_do_not_raise_errors_in_init_or_set_params":
        "FeatureEncoder refuses impossible parameters (low above high, a bad kind) when made, "
        "as well as when fitted after set_params",
    "check_parameters_default_constructible":
        "the default model is a hv.Model (an IntEnum), which the check does not list",
    "check_estimators_nan_inf": PIPELINE["check_estimators_nan_inf"],
    "check_transformer_data_not_an_array": BLOCK_OUT,
    "check_transformer_general": BLOCK_OUT,
    "check_transformer_preserve_dtypes": BLOCK_OUT,
    "check_methods_sample_order_invariance": BLOCK_OUT,
}


def expected_failures(estimator):
    if isinstance(estimator, Pipeline):
        return PIPELINE
    return ENCODER if isinstance(estimator, hv.encoders.FeatureEncoder) else BARE


@sklearn_checks.parametrize_with_checks([
    hv.learn.CentroidClassifier(),
    hv.learn.RetrainingClassifier(epochs=2),
    hv.encoders.FeatureEncoder(model=M1),
    make_pipeline(hv.encoders.FeatureEncoder(model=M1), hv.learn.CentroidClassifier()),
    make_pipeline(hv.encoders.FeatureEncoder(model=M1),
                  hv.learn.RetrainingClassifier(epochs=2, normalization="mean")),
], expected_failed_checks=expected_failures)
def test_scikit_learn_estimator_checks(estimator, check):
    name = getattr(check, "func", check).__name__
    if name not in expected_failures(estimator):
        check(estimator)
        return
    # An expected failure raises with no traceback: pytest would parse
    # scikit-learn's long module again for each frame of each one.
    try:
        check(estimator)
    except Exception as error:  # noqa: BLE001 - raised again, shorter
        raise type(error)(*error.args) from None
