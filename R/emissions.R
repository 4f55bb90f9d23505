# HMMs whose states emit other than one Gaussian: categorical columns, Poisson
# counts, and data frames of mixed columns (a Gaussian block of the numeric
# columns, categorical and count columns beside it), every column independent
# of the others given the state. The library's product emissions compute
# every density, posterior and M-step (package.h, qv_hmm_blocks_*).

# The emission kinds `emission =` names, with the library's block code of
# each. A Gaussian mixture per state is one more row here (its code 3 is kept
# by the library), read as a lead block like the Gaussian one.
.qv_emission_kinds <- c(gaussian = 0L, categorical = 1L, poisson = 2L)

# Whether a fit or model asks for the product emissions rather than today's
# Gaussian ones: an emission other than "gaussian", or data with columns that
# are not numbers.
qv_emission_requested <- function(x, emission) {
  if (!identical(emission, "gaussian")) return(TRUE)
  # Only a data frame's columns are categorical by default; other data keeps
  # the Gaussian checks (a character vector is an error there).
  is.data.frame(x) && any(vapply(x, function(col) is.factor(col) || is.character(col) || is.logical(col), logical(1)))
}

# The data as a named list of columns (a vector one column, a matrix its
# columns), with whether the names are the user's.
emission_columns <- function(x, arg = "x") {
  if (is.data.frame(x)) {
    cols <- as.list(x)
  } else if (is.matrix(x) && length(dim(x)) == 2L) {
    cols <- lapply(seq_len(ncol(x)), function(j) x[, j])
    names(cols) <- colnames(x)
  } else if (is.null(dim(x)) && (is.atomic(x) || is.factor(x))) {
    cols <- list(x)
  } else {
    qv_input_error(sprintf("`%s` must be a data frame, a matrix or a vector, not %s", arg, describe_type(x)), arg)
  }
  named <- !is.null(names(cols)) && all(nzchar(names(cols)))
  if (!named) names(cols) <- paste0("x", seq_along(cols))
  if (!length(cols)) qv_input_error(sprintf("`%s` has no columns; at least one is needed", arg), arg)
  list(cols = cols, named = named)
}

# Each column's emission from `emission`: one kind for every column
# ("categorical", "poisson"; "gaussian" keeps the default), or kinds named by
# column, the others by default: numbers (integers too) Gaussian, factors,
# character and logical columns categorical.
emission_kinds <- function(cols, emission) {
  if (!is.character(emission) || !length(emission) || anyNA(emission)) {
    qv_input_error("`emission` must be \"gaussian\", \"categorical\" or \"poisson\", or such names by column, as c(count = \"poisson\")",
                   "emission")
  }
  if ("mixture" %in% emission) mixture_beside_columns()
  unknown <- setdiff(emission, names(.qv_emission_kinds))
  if (length(unknown)) {
    qv_input_error(sprintf("`emission`: unknown emission \"%s\"; the emissions are %s", unknown[1],
                           paste(sprintf("\"%s\"", names(.qv_emission_kinds)), collapse = ", ")), "emission")
  }
  default <- vapply(cols, function(col) {
    if (is.numeric(col) && !is.factor(col)) "gaussian"
    else if (is.factor(col) || is.character(col) || is.logical(col)) "categorical"
    else ""
  }, "")
  if (is.null(names(emission))) {
    if (length(emission) != 1L) {
      qv_input_error("`emission`: several emissions must be named by column, as c(count = \"poisson\", mode = \"categorical\")",
                     "emission")
    }
    if (emission == "gaussian") return(emission_known_kinds(cols, default))
    return(stats::setNames(rep(emission, length(cols)), names(cols)))
  }
  nm <- names(emission)
  if (any(!nzchar(nm)) || anyDuplicated(nm)) {
    qv_input_error("`emission`: give each named column once, every entry named", "emission")
  }
  lacking <- setdiff(nm, names(cols))
  if (length(lacking)) {
    qv_input_error(sprintf("`emission` names the column '%s', which the data do not have (its columns: %s)", lacking[1],
                           paste(sprintf("'%s'", names(cols)), collapse = ", ")), "emission")
  }
  default[nm] <- emission
  emission_known_kinds(cols, default)
}

# Columns with no emission of their own by default (dates, lists) are named.
emission_known_kinds <- function(cols, kinds) {
  odd <- names(kinds)[!nzchar(kinds)]
  if (length(odd)) {
    qv_input_error(sprintf("`x`: column '%s' is %s; the columns of an HMM are numbers (Gaussian or counts) or levels (factor, character, logical)",
                           odd[1], describe_type(cols[[odd[1]]])), "x")
  }
  kinds
}

# The columns' emissions checked, their levels, and the order the library
# takes them in: the Gaussian columns first (one block), then each
# categorical column, then the count columns (one block), each in data order.
emission_described <- function(x, emission, arg = "x") {
  d <- emission_columns(x, arg)
  cols <- d$cols
  kinds <- emission_kinds(cols, emission)
  levels <- list()
  for (j in names(cols)) {
    col <- cols[[j]]
    if (!length(col)) qv_input_error(sprintf("`%s` has no rows", arg), arg)
    if (all(is.na(col))) qv_input_error(sprintf("`%s`: column '%s' is all missing", arg, j), arg)
    emission_check_nan(col, j, arg)
    if (kinds[[j]] == "categorical") {
      lv <- emission_levels_of(col)
      used <- unique(as.character(col[!is.na(col)]))
      if (length(used) < 2L) {
        qv_input_error(sprintf("`%s`: column '%s' has only the level '%s'; a categorical column needs at least two",
                               arg, j, used[1]), arg)
      }
      levels[[j]] <- lv
    } else {
      if (!is.numeric(col) || is.factor(col)) {
        qv_input_error(sprintf("`%s`: column '%s' is %s; a %s column must be numeric", arg, j, describe_type(col),
                               kinds[[j]]), arg)
      }
      if (any(is.infinite(col))) {
        qv_input_error(sprintf("`%s`: column '%s' has non-finite values (first at row %d)", arg, j,
                               which(is.infinite(col))[1]), arg)
      }
      if (kinds[[j]] == "poisson") emission_check_counts(col, j, arg)
    }
  }
  by_kind <- function(k) names(kinds)[kinds == k]
  desc <- list(columns = names(cols), kinds = kinds, named = d$named, gaussian = by_kind("gaussian"),
               categorical = by_kind("categorical"), poisson = by_kind("poisson"), levels = levels)
  desc$order <- c(desc$gaussian, desc$categorical, desc$poisson)
  desc
}

# A categorical column's levels: a factor's own, FALSE and TRUE, or the
# sorted distinct values.
emission_levels_of <- function(col) {
  if (is.factor(col)) return(levels(col))
  if (is.logical(col)) return(c("FALSE", "TRUE"))
  as.character(sort(unique(col)))
}

# NA is a missing value (its column drops out of that step's density, see
# ?quorvel_missing); NaN is refused as in the Gaussian data.
emission_check_nan <- function(col, name, arg) {
  if (is.numeric(col) && any(is.nan(col))) {
    qv_input_error(sprintf("`%s`: column '%s' has %d NaN values (first at row %d); NaN is not taken as missing: use NA for a missing value",
                           arg, name, length(which(is.nan(col))), which(is.nan(col))[1]), arg)
  }
}

emission_check_counts <- function(col, name, arg) {
  bad <- which(col < 0 | col != floor(col))
  if (length(bad)) {
    qv_input_error(sprintf("`%s`: column '%s' holds counts for a Poisson emission, but row %d has %s (counts are whole numbers >= 0)",
                           arg, name, bad[1], format(col[bad[1]])), arg)
  }
  if (any(col > 2^53, na.rm = TRUE)) {
    qv_input_error(sprintf("`%s`: column '%s' has counts above 2^53, which doubles do not hold exactly", arg, name), arg)
  }
}

# The data in the library's layout for a model's `desc`: a numeric matrix
# with the columns in the library's order, categorical levels as codes
# 0..L-1. Columns are taken by name when the model's and the data's are
# named, else by position; a level the model does not know is an error
# naming the column and the level. Already coded data passes through.
emission_code <- function(desc, x, arg = "x") {
  if (isTRUE(attr(x, "quorvel_coded"))) return(x)
  d <- emission_columns(x, arg)
  cols <- d$cols
  if (desc$named && d$named) {
    lacking <- setdiff(desc$columns, names(cols))
    if (length(lacking)) {
      qv_input_error(sprintf("`%s` lacks the column%s %s of the model (its columns: %s)", arg,
                             if (length(lacking) == 1L) "" else "s", paste(sprintf("'%s'", lacking), collapse = ", "),
                             paste(sprintf("'%s'", desc$columns), collapse = ", ")), arg)
    }
    cols <- cols[desc$columns]
  } else {
    if (length(cols) != length(desc$columns)) {
      qv_input_error(sprintf("`%s` has %d columns but the model has %d", arg, length(cols), length(desc$columns)), arg)
    }
    names(cols) <- desc$columns
  }
  N <- length(cols[[1L]])
  check_sizes(arg, c("N * p" = as.double(N) * length(desc$columns)))
  out <- matrix(0, N, length(desc$order), dimnames = list(NULL, desc$order))
  for (j in desc$order) {
    col <- cols[[j]]
    emission_check_nan(col, j, arg)
    if (desc$kinds[[j]] == "categorical") {
      lv <- desc$levels[[j]]
      code <- match(as.character(col), lv)
      if (any(is.na(code) & !is.na(col))) {
        new <- as.character(col)[is.na(code) & !is.na(col)][1]
        qv_abort(sprintf("`%s`: column '%s' has the level '%s', which the model does not know (its levels: %s)", arg, j,
                         new, paste(sprintf("'%s'", lv), collapse = ", ")),
                 class = c("quorvel_new_level", "quorvel_input_error"), argument = arg, column = j, level = new)
      }
      out[, j] <- code - 1L
    } else {
      if (!is.numeric(col) || is.factor(col)) {
        qv_input_error(sprintf("`%s`: column '%s' is %s; the model's column is numeric", arg, j, describe_type(col)), arg)
      }
      if (any(is.infinite(col))) {
        qv_input_error(sprintf("`%s`: column '%s' has non-finite values (first at row %d)", arg, j, which(is.infinite(col))[1]),
                       arg)
      }
      if (desc$kinds[[j]] == "poisson") emission_check_counts(col, j, arg)
      out[, j] <- as.double(col)
    }
  }
  attr(out, "quorvel_coded") <- TRUE
  out
}

# The library's block descriptions (four ints each) for `desc` with the
# Gaussian block's covariance family.
emission_blocks <- function(desc, family) {
  b <- integer(0)
  at <- 0L
  if (length(desc$gaussian)) { b <- c(b, .qv_emission_kinds[["gaussian"]], 0L, length(desc$gaussian), family_code(family)); at <- length(desc$gaussian) }
  for (j in desc$categorical) { b <- c(b, .qv_emission_kinds[["categorical"]], at, 1L, length(desc$levels[[j]])); at <- at + 1L }
  if (length(desc$poisson)) b <- c(b, .qv_emission_kinds[["poisson"]], at, length(desc$poisson), 0L)
  as.integer(b)
}

# The parameters in the library's flat layout: the Gaussian means and the
# family's covariances (the full family's as the library holds them), each
# categorical column's K x L probabilities, the K x m rates.
emission_flat <- function(par, desc, family) {
  c(if (length(desc$gaussian)) c(as.double(par$means),
                                 if (family == "full") as.double(to_library_cov(par$covariances))
                                 else as.double(par$variances)),
    unlist(lapply(desc$categorical, function(j) as.double(par$probabilities[[j]]))),
    if (length(desc$poisson)) as.double(par$rates))
}

# The inverse of emission_flat().
emission_unflat <- function(flat, desc, family, K) {
  pg <- length(desc$gaussian); at <- 0L
  take <- function(n) { v <- flat[at + seq_len(n)]; at <<- at + n; v }
  out <- list()
  if (pg) {
    out$means <- matrix(take(K * pg), K, pg)
    if (family == "full") {
      out$covariances <- from_library_cov(take(K * pg * pg), K, pg)
    } else {
      n <- length(project_covariances(array(diag(pg), c(pg, pg, K)), rep(1, K), family))
      out$variances <- shape_family_covariances(take(n), K, pg, family)
      out$covariances <- expand_covariances(out$variances, K, pg, family)
    }
  }
  out$probabilities <- lapply(stats::setNames(desc$categorical, desc$categorical), function(j) {
    matrix(take(K * length(desc$levels[[j]])), K, length(desc$levels[[j]]))
  })
  if (length(desc$poisson)) out$rates <- matrix(take(K * length(desc$poisson)), K, length(desc$poisson))
  out
}

# Free parameters: the chain's, the Gaussian block's (K p and the family's
# covariances), K (L - 1) per categorical column, K per count column.
emission_df <- function(desc, K, family) {
  (K - 1) + K * (K - 1) + (if (length(desc$gaussian)) K * length(desc$gaussian) + family_cov_df(K, length(desc$gaussian), family) else 0) +
    sum(vapply(desc$categorical, function(j) K * (length(desc$levels[[j]]) - 1L), 0)) + K * length(desc$poisson)
}

# The model object: the Gaussian block's fields as a Gaussian HMM has them,
# and `probabilities` (per categorical column, K x levels), `rates` (K x
# count columns) and `emission` (the columns' emissions and levels).
new_emission_hmm <- function(init_probs, transitions, par, desc, family) {
  K <- length(init_probs)
  states <- paste0("state", seq_len(K))
  pg <- length(desc$gaussian)
  obj <- list(init_probs = stats::setNames(as.double(init_probs), states),
              transitions = matrix(transitions, K, K, dimnames = list(from = states, to = states)),
              means = matrix(if (pg) par$means else numeric(0), K, pg, dimnames = list(states, desc$gaussian)),
              covariances = array(if (pg) par$covariances else numeric(0), c(pg, pg, K),
                                  dimnames = list(desc$gaussian, desc$gaussian, states)),
              covariance_type = family,
              variances = if (pg && family != "full") name_family_covariances(par$variances, family, states, desc$gaussian),
              probabilities = lapply(stats::setNames(desc$categorical, desc$categorical), function(j) {
                matrix(par$probabilities[[j]], K, length(desc$levels[[j]]), dimnames = list(states, desc$levels[[j]]))
              }),
              rates = if (length(desc$poisson)) matrix(par$rates, K, length(desc$poisson), dimnames = list(states, desc$poisson)),
              emission = desc, p = length(desc$columns), k = K, columns_named = desc$named)
  class(obj) <- c("quorvel_hmm_emission", "quorvel_hmm")
  obj
}

# The parameters hmm_pass() and the scores take.
emission_params <- function(object) {
  family <- hmm_family(object)
  list(init_probs = unname(object$init_probs), transitions = unname(object$transitions),
       emission = list(blocks = emission_blocks(object$emission, family),
                       par = emission_flat(list(means = unname(object$means), covariances = unname(object$covariances),
                                                variances = unname(object$variances),
                                                probabilities = lapply(object$probabilities, unname),
                                                rates = unname(object$rates)), object$emission, family)))
}

# The library's densities of every step under every state, or their logarithms.
qv_emission_obs <- function(x, par, log = FALSE) {
  T <- nrow(x); K <- length(par$init_probs)
  r <- .C("qv_hmm_blocks_obs", as.double(x), as.integer(T), as.integer(K), as.integer(ncol(x)), par$emission$blocks,
          as.integer(length(par$emission$blocks) %/% 4L), as.double(par$emission$par), as.integer(log),
          B = double(T * K), status = integer(1), bad_state = integer(1), NAOK = TRUE, PACKAGE = "quorvel")
  B <- matrix(r$B, T, K)
  if (log) list(logB = B, status = r$status, bad_state = r$bad_state) else list(B = B, status = r$status, bad_state = r$bad_state)
}

# The scaled pass of one sequence: smoothed (with the pairs when `pairwise`)
# or filtered, in the shapes qv_hmm_posterior(), qv_hmm_fwbk() and
# qv_hmm_filtered() give.
qv_emission_pass <- function(x, par, pairwise = FALSE, filtered = FALSE, threads = 1L) {
  T <- nrow(x); K <- length(par$init_probs)
  mode <- if (filtered) 2L else if (pairwise) 1L else 0L
  qv_check_memory(3 * as.double(T) * (K + 1) + 2 * as.double(T) * ncol(x) + (mode == 1L) * 2 * (T - 1) * as.double(K) * K,
                  sprintf("the forward-backward pass of %.0f steps and %d states", T, K))
  r <- .C("qv_hmm_blocks_pass", as.double(x), as.double(par$init_probs), as.double(par$transitions), as.integer(T),
          as.integer(K), as.integer(ncol(x)), par$emission$blocks, as.integer(length(par$emission$blocks) %/% 4L),
          as.double(par$emission$par), mode, scale = double(T), gamma = double(T * K),
          xi = double(if (mode == 1L) (T - 1) * K * K else K * K), status = integer(1), as.integer(threads),
          NAOK = TRUE, PACKAGE = "quorvel")
  out <- list(scale = r$scale, gamma = matrix(r$gamma, T, K), status = r$status)
  if (filtered) out$filtered <- out$gamma
  if (mode == 1L) out$xi <- array(r$xi, c(T - 1L, K, K))
  out
}

# Baum-Welch over the product emissions.
qv_emission_learn <- function(x, lengths, xval, val_lengths, par, desc, family, control, shrinkage, alpha,
                              progress = 0L, threads = 1L, map = NULL, cons = NULL) {
  p <- ncol(x); K <- length(par$init_probs)
  if (is.null(xval)) { xval <- double(0); val_lengths <- integer(0) }
  qv_check_memory(as.double(nrow(x)) * (2 * p + K), sprintf("an HMM fit of %.0f steps and %d states", nrow(x), K))
  blocks <- emission_blocks(desc, family)
  flat <- emission_flat(par, desc, family)
  cap <- qv_trace_cap(control)
  r <- qv_blocks_learner_call(as.double(x), as.double(xval), length(lengths), length(val_lengths),
          as.integer(lengths), as.integer(val_lengths), as.integer(K), as.integer(p), blocks,
          as.integer(length(blocks) %/% 4L), as.double(par$init_probs), as.double(par$transitions), flat,
          as.double(shrinkage), as.double(alpha), as.double(control$tol), as.double(control$loglik_stop),
          as.integer(control$min_iter), as.integer(control$max_iter), qv_library_debug(control$verbose),
          pi_out = double(K), A_out = double(K * K), par_out = double(length(flat)), status = integer(1),
          as.integer(threads), iterations = integer(1), stop_reason = integer(1), trace = double(cap),
          val_trace = double(cap), as.integer(cap), n_trace = integer(1), n_val_trace = integer(1),
          as.integer(progress), qv_rule_code(control), NAOK = TRUE, PACKAGE = "quorvel", map = map, cons = cons)
  c(list(init_probs = r$pi_out, transitions = matrix(r$A_out, K, K)), emission_unflat(r$par_out, desc, family, K),
    list(status = r$status), qv_learn_report(r, length(val_lengths) > 0L))
}

# Starting parameters for K states: labels from the package's k-means of the
# Gaussian columns when there are some, else drawn at random (R's generator,
# so `seed` fixes them); the Gaussian block as hmm_fit() starts it, each
# categorical column's level proportions in each labelled cluster with one
# pseudo-observation per level (so that no level starts impossible in a
# state), each count column's cluster means; uniform initial and transition
# probabilities.
emission_start <- function(start, x, desc, K, threads, families) {
  if (start$kind == "params") return(start)
  pg <- length(desc$gaussian)
  xg <- if (pg) unname(x[, seq_len(pg), drop = FALSE])
  if (pg && anyNA(xg)) xg <- mean_impute(xg)  # the starts only (?quorvel_missing)
  labels <- if (start$kind == "labels") start$labels
            else if (pg) kmeans_labels(xg, K, "states", threads)
            else sample.int(K, nrow(x), replace = TRUE)
  par <- if (pg) hmm_start(list(kind = "labels", labels = labels), xg, K, threads, families)
         else { u <- qv_proportions(rep(1, K)); list(init_probs = u, transitions = matrix(u, K, K, byrow = TRUE)) }
  par$probabilities <- lapply(stats::setNames(desc$categorical, desc$categorical), function(j) {
    L <- length(desc$levels[[j]])
    codes <- x[, j] + 1
    t(vapply(seq_len(K), function(k) qv_proportions(tabulate(codes[labels == k], L) + 1), numeric(L)))
  })
  if (length(desc$poisson)) {
    par$rates <- t(vapply(seq_len(K), function(k) {
      rows <- labels == k
      if (!any(rows)) observed_column_means(x[, desc$poisson, drop = FALSE])
      else observed_column_means(x[rows, desc$poisson, drop = FALSE])
    }, numeric(length(desc$poisson))))
    if (length(desc$poisson) == 1L) par$rates <- matrix(par$rates, K, 1L)
    par$cluster_sizes <- tabulate(labels, K)  # for a prior's starting rates (R/emission_constraints.R)
  }
  par
}

# A classifier's sequence: a data frame with categorical columns as it is
# (its class's hmm_fit() codes it), any other data as a numeric matrix.
emission_sequence_data <- function(x, arg, missing = FALSE) {
  if (is.data.frame(x) && qv_emission_requested(x, "gaussian")) {
    if (!nrow(x)) qv_input_error(sprintf("`%s` has 0 rows; at least 1 is needed", arg), arg)
    return(x)
  }
  as_data_matrix(x, arg, missing = missing)
}

# Sequences stacked row after row, with the first one's column names.
emission_stack <- function(mats) {
  if (any(vapply(mats, is.data.frame, logical(1)))) {
    if (!all(vapply(mats, is.data.frame, logical(1)))) {
      qv_input_error("`sequences`: give every sequence as a data frame when some have categorical columns", "sequences")
    }
    return(do.call(rbind, c(lapply(mats, function(m) stats::setNames(m, names(mats[[1]]))), make.row.names = FALSE)))
  }
  x <- do.call(rbind, lapply(mats, unname))
  colnames(x) <- colnames(mats[[1]])
  x
}

# hmm_fit() for the product emissions: the same grid, starts, runs and
# object, through the library's product emissions.
emission_hmm_fit <- function(call, x, k, lengths, covariance, emission, init, n_init, validation, shrinkage,
                             alpha, control, seed, cores, cluster, verbose, threads, criterion, map = NULL,
                             weights = NULL, fixed = NULL) {
  desc <- emission_described(x, emission, "x")
  map <- check_emission_map(map, desc)  # R/emission_constraints.R
  criterion <- check_choice(criterion, .qv_criteria, "criterion")
  shrinkage <- check_shrinkage(shrinkage)
  alpha <- emission_check_alpha(alpha)
  pg <- length(desc$gaussian)
  families <- if (pg) check_covariance_types(covariance) else "full"
  if (pg && shrinkage > 0 && "full" %in% families) {
    qv_input_error("`shrinkage` applies to the diag, spherical and tied families; the full HMM has none, so drop \"full\" from `covariance` or use `shrinkage` = 0", "shrinkage")
  }
  xc <- emission_code(desc, x, "x")
  N <- nrow(xc); p <- ncol(xc)
  miss <- missing_counts(xc)
  lengths <- check_lengths(if (is.null(lengths)) N else lengths, N)
  short <- which(lengths < 2L)
  if (length(short)) {
    qv_input_error(sprintf("sequence %d of `lengths` has 1 observation; each training sequence needs at least 2 (transitions are learnt from consecutive steps)",
                           short[1]), "lengths")
  }
  set <- qv_fit_settings(control, verbose, n_init, cores, cluster, threads, seed)
  start <- emission_init_kind(init, desc, N)
  fix <- check_emission_fixed(fixed, desc, start); cw <- check_case_weights(weights, length(lengths), "sequence")
  chain <- hmm_start_chain(start)
  if (!is.null(chain)) check_chain_zeros(chain$init_probs, chain$transitions)
  check_map_constraints(map, if (pg) cw, fix$groups, chain)
  # The Gaussian columns' normal-inverse-Wishart prior, resolved on them per run.
  xmap <- if (pg && !is.null(map)) xc[, seq_len(pg), drop = FALSE]
  if (!is.null(xmap) && !anyNA(xmap)) check_map(map, pg, families, xmap)
  prior <- emission_map_resolve(map, desc)
  check_emission_map_start(map, start, desc, alpha)
  if (missing(k) || is.null(k)) {
    if (is.null(start$K)) qv_input_error("`k` is missing: give the number of states", "k")
    k <- start$K
  }
  ks <- check_k(k, N, unit = "states")
  if (!is.null(start$K) && (length(ks) != 1L || ks != start$K)) {
    qv_input_error(sprintf("`k` = %s does not match the %d states that `init` gives", paste(ks, collapse = ", "), start$K), "k")
  }
  hmm_check_sizes("x", N, length(lengths), max(ks), max(p, pg))
  xg <- if (pg) xc[, seq_len(pg), drop = FALSE]
  if (pg && anyNA(xg)) {
    check_missing_pairs(xg, families)
    missing_check_memory(xg, max(ks))
    xg <- mean_impute(xg)  # the checks of what the starts can start from
  }
  if (pg && shrinkage == 0) {
    why <- family_degenerate_column(xg, families)
    if (!is.null(why)) qv_input_error(sprintf("`x`: %s, so every state's covariance is singular; drop it", why), "x")
  }
  if (pg) check_scale(xg, shrinkage)
  val <- NULL
  if (!is.null(validation)) {
    vx <- if (is.list(validation) && !is.data.frame(validation)) validation$x else validation
    if (is.null(vx)) qv_input_error("`validation` as a list needs `x` (and `lengths` for several sequences)", "validation")
    vc <- emission_code(desc, vx, "validation")
    vl <- if (is.list(validation) && !is.data.frame(validation) && !is.null(validation$lengths))
            check_lengths(validation$lengths, nrow(vc), "validation$lengths", "validation$x") else nrow(vc)
    val <- list(x = vc, lengths = as.integer(vl))
  }
  # The marginal emissions of missing Gaussian values estimate every mean and
  # covariance: they hold none.
  if (pg && any(c("means", "covariances") %in% fix$groups) &&
      (anyNA(xc[, seq_len(pg)]) || (!is.null(val) && anyNA(val$x[, seq_len(pg)])))) {
    qv_input_error("`fixed`: held Gaussian means or covariances do not take missing values (NA) in the Gaussian columns; give complete Gaussian columns or hold other groups",
                   "fixed")
  }
  if (!is.null(xmap) && (anyNA(xmap) || (!is.null(val) && anyNA(val$x[, seq_len(pg)])))) {
    qv_input_error("`map`: MAP estimation does not take missing values (NA) in the Gaussian columns; fit by maximum likelihood or give complete Gaussian columns",
                   "map")
  }
  missing_message(miss)
  if (!is.null(set$seed)) set.seed(set$seed)
  model <- list(
    name = "hmm_fit", method = "Baum-Welch", n = if (is.null(cw)) N else qv_weighted_sum(lengths, cw), p = p,
    rows = N + NROW(val$x),
    start = function(K) emission_map_start(emission_start(start, xc, desc, K, set$threads, families), map),
    learn = function(job, lines, threads) {
      par <- job$par
      if (!is.null(par$failed[[job$family]])) return(list(status = -1L, start_error = par$failed[[job$family]]))
      if (pg && job$family != "full") par$variances <- project_covariances(par$covariances, rep(1, job$K), job$family)
      run_prior <- emission_map_job(prior, xmap, job$K, job$family)
      res <- qv_emission_learn(xc, lengths, val$x, val$lengths, par, desc, job$family, set$control, shrinkage, alpha,
                               lines, threads, map = run_prior, cons = qv_constraint_args(cw, fix$bits))
      res$map <- run_prior
      res
    },
    finish = function(res, job, threads) {
      obj <- new_emission_hmm(res$init_probs, res$transitions, res, desc, job$family)
      pass <- hmm_pass(emission_params(obj), xc, lengths, logspace = FALSE)
      res$loglik <- if (is.null(cw) || !is.null(pass$failed)) pass$total else qv_weighted_sum(pass$loglik, cw)
      if (!is.null(pass$failed) || !is.finite(res$loglik)) {
        return(hmm_status_error(res, job$K, reason = "nonfinite", family = job$family))
      }
      res <- emission_log_posterior(res, desc, job$family, alpha)
      res$entropy <- if (is.null(cw)) qv_classification_entropy(pass$gamma)
                     else qv_weighted_entropy(pass$gamma, rep(cw, lengths))
      res
    },
    build = function(res, family) new_emission_hmm(res$init_probs, res$transitions, res, desc, family),
    status_error = function(res, K, family) {
      if (is.null(res$start_error)) hmm_status_error(res, K, family = family) else res$start_error
    },
    seconds = qv_hmm_iteration_seconds,
    df = function(K, family) emission_free_parameters(desc, K, family, fix$groups, chain))
  grid <- qv_fit_grid(model, ks, families, if (start$kind == "kmeans") set$n_init else 1L, set, criterion)
  obj <- grid$object
  if (!pg) obj$bic$covariance <- NULL
  obj$lengths <- lengths
  obj$shrinkage <- shrinkage
  obj$alpha <- alpha
  if (!is.null(cw) || length(fix$groups) || !is.null(chain)) {
    obj$case_weights <- cw; obj$fixed <- fix$groups; obj$chain_zeros <- chain
  }
  obj$x <- xc
  obj$missing <- miss
  if (miss[["values"]] > 0L && pg && anyNA(xc[, seq_len(pg)])) obj$missing_start <- "mean-imputed"
  obj$call <- call
  obj
}

emission_check_alpha <- function(alpha) {
  if (!is.numeric(alpha) || length(alpha) != 1L || !is.finite(alpha) || alpha < 0) {
    qv_input_error("`alpha` must be one number >= 0: the pseudo-count each level of a categorical column gets in each state's M-step",
                   "alpha")
  }
  as.double(alpha)
}

# `init` for the product emissions: NULL (k-means or random labels),
# starting labels, or a model of the same columns and emissions.
emission_init_kind <- function(init, desc, N) {
  if (is.null(init)) return(list(kind = "kmeans", K = NULL))
  if (inherits(init, "quorvel_hmm_emission")) {
    if (!identical(init$emission$order, desc$order) || !identical(init$emission$levels, desc$levels)) {
      qv_input_error("`init` is a model of other columns, emissions or levels than `x`", "init")
    }
    return(c(list(kind = "params", K = init$k, init_probs = unname(init$init_probs),
                  transitions = unname(init$transitions), means = unname(init$means),
                  covariances = unname(init$covariances), probabilities = lapply(init$probabilities, unname),
                  rates = unname(init$rates))))
  }
  if (is.numeric(init) || is.factor(init)) {
    g <- check_grouping(init, N, "init")
    return(list(kind = "labels", K = length(g$levels), labels = g$labels))
  }
  qv_input_error(sprintf("`init` must be NULL, starting labels or a model from hmm_fit() or hmm_model() with these emissions, not %s",
                         describe_type(init)), "init")
}

# hmm_model() for the product emissions.
emission_hmm_model <- function(call, init_probs, transitions, means, covariances, covariance, emission,
                               probabilities, rates) {
  family <- check_covariance_types(covariance)
  if (length(family) != 1L) qv_input_error("`covariance` must be one family for a given model", "covariance")
  if (!is.numeric(init_probs) || length(init_probs) < 1L) {
    qv_input_error("`init_probs` must be a numeric vector with one entry per state", "init_probs")
  }
  K <- length(init_probs)
  init_probs <- check_probabilities(unname(init_probs), K, "init_probs")
  transitions <- unname(check_transitions(transitions, K, "transitions"))
  if (is.matrix(probabilities)) probabilities <- list(x1 = probabilities)
  if (!is.null(probabilities) && (!is.list(probabilities) || is.null(names(probabilities)) || any(!nzchar(names(probabilities))))) {
    qv_input_error("`probabilities` must be a K x levels matrix, or a list of them named by column", "probabilities")
  }
  if (!is.null(rates) && is.null(dim(rates))) rates <- matrix(rates, K, dimnames = list(NULL, "x1"))
  kinds <- c(if (!is.null(means)) stats::setNames(rep("gaussian", if (is.null(dim(means))) 1L else ncol(means)),
                                                  data_names(if (is.null(dim(means))) matrix(means, K) else means)),
             stats::setNames(rep("categorical", length(probabilities)), names(probabilities)),
             if (!is.null(rates)) stats::setNames(rep("poisson", ncol(rates)), data_names(rates)))
  if (!length(kinds)) qv_input_error("give the emissions' parameters: `means`, `probabilities` or `rates`", "emission")
  if (anyDuplicated(names(kinds))) {
    qv_input_error(sprintf("the column '%s' is named by more than one of `means`, `probabilities` and `rates`",
                           names(kinds)[anyDuplicated(names(kinds))]), "emission")
  }
  if (!identical(emission, "gaussian")) {
    want <- emission_kinds(stats::setNames(as.list(names(kinds)), names(kinds)), emission)
    if (!is.null(names(emission)) || emission != "gaussian") {
      named <- if (is.null(names(emission))) stats::setNames(rep(emission, length(kinds)), names(kinds)) else emission
      wrong <- names(named)[named != kinds[names(named)]]
      if (length(wrong)) {
        qv_input_error(sprintf("`emission` says column '%s' is %s, but its parameters are those of a %s emission",
                               wrong[1], named[[wrong[1]]], kinds[[wrong[1]]]), "emission")
      }
    }
  }
  levels <- list(); par <- list(probabilities = list())
  for (j in names(probabilities)) {
    P <- probabilities[[j]]
    if (!is.numeric(P) || !is.matrix(P) || nrow(P) != K || ncol(P) < 2L) {
      qv_input_error(sprintf("`probabilities$%s` must be a K x L matrix (K = %d states, L >= 2 levels)", j, K), "probabilities")
    }
    for (k in seq_len(K)) check_probabilities(unname(P[k, ]), ncol(P), sprintf("probabilities$%s[%d, ]", j, k))
    levels[[j]] <- if (is.null(colnames(P))) as.character(seq_len(ncol(P))) else colnames(P)
    par$probabilities[[j]] <- unname(P)
  }
  if (!is.null(rates)) {
    if (!is.numeric(rates) || nrow(rates) != K || any(!is.finite(rates)) || any(rates < 0)) {
      qv_input_error(sprintf("`rates` must be a K x m matrix (K = %d states) of finite rates >= 0", K), "rates")
    }
    par$rates <- unname(rates)
  }
  pg <- sum(kinds == "gaussian")
  if (pg) {
    if (is.null(dim(means)) && K == 1L) means <- matrix(means, nrow = 1L)
    variances <- check_family_covariances(covariances, K, pg, family, "covariances")
    full <- expand_covariances(variances, K, pg, family)
    par$means <- unname(check_means(means, K, pg, "means"))
    par$covariances <- unname(check_covariances(full, K, pg, "covariances"))
    if (family != "full") par$variances <- variances
  }
  cols <- names(kinds)
  desc <- list(columns = cols, kinds = kinds, named = TRUE, gaussian = cols[kinds == "gaussian"],
               categorical = cols[kinds == "categorical"], poisson = cols[kinds == "poisson"], levels = levels)
  desc$order <- c(desc$gaussian, desc$categorical, desc$poisson)
  obj <- new_emission_hmm(init_probs, transitions, par, desc, family)
  obj$loglik <- NA_real_
  obj$status <- NA_integer_
  obj$n <- NA_integer_
  obj$lengths <- NULL
  obj <- qv_set_convergence(obj)
  obj$call <- call
  obj
}

# hmm_emissions() of a product-emission model.
emission_densities <- function(object, x, log) {
  par <- emission_params(object)
  r <- qv_emission_obs(x, par, log)
  if (r$status != 0L) {
    stop(qv_status_condition(sprintf("the covariance of state %d cannot be used (zero or infinite determinant)", r$bad_state),
                             "quorvel_singular_covariance", r$status, argument = "object", state = r$bad_state))
  }
  B <- if (log) r$logB else r$B
  dimnames(B) <- list(rownames(x), names(object$init_probs))
  B
}

# hmm_forecast() of a product-emission model: the states' probabilities, the
# Gaussian block's mean and covariance, each categorical column's level
# probabilities and each count column's expected count (its rate), as
# mixtures over the states of the step ahead, by the library's forecast.
emission_forecast <- function(object, filtered, lengths, h) {
  K <- object$k; A <- unname(object$transitions)
  states <- names(object$init_probs); ahead <- as.character(seq_len(h))
  desc <- object$emission
  moments <- function(last, mu) qv_hmm_forecast(last, A, mu, array(0, c(ncol(mu), ncol(mu), K)), h)
  out <- lapply(cumsum(lengths), function(end) {
    last <- filtered[end, ]
    r <- list()
    if (length(desc$gaussian)) {
      g <- qv_hmm_forecast(last, A, unname(object$means), unname(object$covariances), h)
      pg <- length(desc$gaussian)
      r$mean <- matrix(g$mean, h, pg, dimnames = list(ahead = ahead, desc$gaussian))
      r$covariance <- array(g$covariance, c(pg, pg, h), dimnames = list(desc$gaussian, desc$gaussian, ahead = ahead))
      r$states <- matrix(g$states, h, K, dimnames = list(ahead = ahead, state = states))
    }
    r$probabilities <- lapply(stats::setNames(desc$categorical, desc$categorical), function(j) {
      P <- unname(object$probabilities[[j]])
      m <- moments(last, P)
      if (is.null(r$states)) r$states <<- matrix(m$states, h, K, dimnames = list(ahead = ahead, state = states))
      matrix(m$mean, h, ncol(P), dimnames = list(ahead = ahead, level = desc$levels[[j]]))
    })
    if (length(desc$poisson)) {
      m <- moments(last, unname(object$rates))
      if (is.null(r$states)) r$states <- matrix(m$states, h, K, dimnames = list(ahead = ahead, state = states))
      r$rate <- matrix(m$mean, h, length(desc$poisson), dimnames = list(ahead = ahead, desc$poisson))
    }
    r[c("states", setdiff(names(r), "states"))]
  })
  if (length(out) == 1L) out[[1L]] else out
}

#' Emissions beyond one Gaussian: categorical columns, Poisson counts, mixed data frames
#'
#' [hmm_fit()], [hmm_model()] and [hmm_classifier()] take `emission =`. Each
#' column of the data has one emission, and the columns are independent of
#' each other given the state (the density of a step is the product of its
#' columns' densities, those of the Gaussian block taken together):
#' \describe{
#'   \item{`"gaussian"`}{(the default) the numeric columns form one Gaussian
#'     block with the covariance family of `covariance =`. Integer columns are
#'     Gaussian too, unless named as Poisson.}
#'   \item{`"categorical"`}{a column of levels: factor, character and logical
#'     columns are categorical by default; a numeric column named so takes its
#'     distinct values as levels. Each state has a probability per level. The
#'     levels (a factor's own, `FALSE`/`TRUE`, or the sorted values) are kept
#'     with the model; a level of `newdata` the model does not know is an
#'     error of class `quorvel_new_level` naming the column and the level.}
#'   \item{`"poisson"`}{a column of counts (whole numbers >= 0); each state
#'     has a rate per column.}
#' }
#' A single `emission` applies to every column (`"gaussian"` keeps the
#' defaults above); a named vector, as `emission = c(count = "poisson",
#' speed = "gaussian", mode = "categorical")`, names the columns' emissions,
#' the columns not named keeping their defaults.
#'
#' Degrees of freedom (for `logLik()`, BIC and ICL): `(K - 1) + K (K - 1)` for
#' the chain; `K p + ` the family's covariance parameters (as for a Gaussian
#' HMM) for a Gaussian block of `p` columns; `K (L - 1)` for a categorical
#' column of `L` levels; `K` for each count column.
#'
#' Starts: with Gaussian columns, the states' labels come from the package's
#' k-means of them (`n_init` starts); without, each step's label is drawn at
#' random (R's generator, so `seed` fixes it). From the labels: the Gaussian
#' block as [hmm_fit()] starts it, each categorical column's level proportions
#' in each cluster with one pseudo-observation per level (so that no level
#' starts impossible), each count column's cluster mean; uniform initial and
#' transition probabilities.
#'
#' The M-step: a state's level probabilities are its posterior sums of each
#' level over its total; a level never seen in a state keeps probability 0
#' (and a later step of that level in that state is then impossible), unless
#' `alpha` > 0 is given: each level then gets `alpha` pseudo-observations in
#' every state, `(c + alpha) / (n + L alpha)`. A rate is the state's posterior
#' mean count; a rate that falls to 0 stays 0 (that state then emits only
#' zeros in that column), and is reported as it is.
#'
#' Missing values (`NA`, see [quorvel_missing]) may stand in any column. A
#' missing level or count contributes the factor 1 (log 0) to its step's
#' density under every state: the column drops out of that step, and a step
#' with every column missing advances the chain and tells nothing of the
#' state. The M-steps skip it: a categorical column's level sums and its
#' state total `n` run over the steps where the column is observed, and a
#' rate is the state's posterior sum of the observed counts over the state's
#' posterior sum over the steps where that column is observed (a per-column
#' total; a rate with no such weight is kept). Missing values in the
#' Gaussian columns are marginalised as in a Gaussian HMM (the density of the
#' observed coordinates, the exact incomplete-data M-step of
#' [quorvel_missing]); its starts then come from the mean-imputed Gaussian
#' columns (`fit$missing_start`). `fit$missing` is `c(values =, rows =)`,
#' shown by `print()` and `summary()`; data with missing values given to a
#' call give one message of class `quorvel_missing_message` (the training
#' steps a fit keeps none: its fit said it). `NaN` and infinite
#' values are refused, as is a column with no observed value. With missing
#' values the priors and case weights below apply to the observed steps'
#' sums; `fixed` `"means"` or `"covariances"` with missing Gaussian values is
#' refused (an input error).
#'
#' Priors, held groups and case weights: `map = quorvel_prior(concentration
#' =, shape =, rate =)` puts a Dirichlet prior on each state's level
#' probabilities and a gamma prior on each state's rates (beside the chain's
#' Dirichlet priors `alpha` and `alpha_transitions`); the M-steps, how the
#' prior composes with `alpha` here, and the log posterior are on
#' [quorvel_prior()]'s page. The Gaussian columns of a mixed model take the
#' prior's normal-inverse-Wishart part as a Gaussian HMM does (its defaults
#' from those columns; not with `weights`, nor with their `"means"` or
#' `"covariances"` held). Under a gamma of shape above 1 a drawn start's rate 0 starts
#' at its cluster's MAP rate `(shape - 1) / (n_k + rate)` instead; a given
#' start with a rate 0 there (or a level probability 0 under a concentration
#' above 1) is an input error. `fixed` holds `"init_probs"`, `"transitions"`,
#' `"probabilities"` (every categorical column's), `"rates"` (every count
#' column's), and a Gaussian block's `"means"` and `"covariances"`, from a
#' given model (`init` a fitted model or [hmm_model()] of these emissions);
#' its zeros of `init_probs` and `transitions` are structural, kept exactly,
#' and neither they nor the held groups count in `df`. `weights` (one per
#' sequence) enter every M-step sum as for Gaussian emissions; drawn starts do
#' not use them (give `init` for a start that does), and weights that are all
#' 1 are the unweighted fit, bit for bit.
#'
#' Everything a Gaussian HMM does works for these models: [hmm_posterior()]
#' (smoothed and filtered), [hmm_decode()], `predict()`, `logLik()`,
#' `simulate()`, `print()`/`summary()` (level probabilities and rates per
#' state), `plot()` (a panel per variable: categorical columns as stacked
#' bars of level probabilities per state, counts with their states' rates),
#' [hmm_forecast()] (`probabilities` per categorical column and `rate` per
#' count column beside the Gaussian block's `mean` and `covariance`),
#' `hmm_fit(k = 1:6)` by BIC, `validation`, `cores`, `cluster` and `threads`
#' (the same bits as serial). `simulate()` draws the states, then the
#' Gaussian block's standard normals (all steps at once), then each
#' categorical column's levels state by state ([sample.int()]), then each
#' count column's counts state by state ([stats::rpois()]).
#'
#' @param object,x A `quorvel_hmm` with categorical or count columns (for
#'   `print()`, also its summary).
#' @param newdata,lengths As for [logLik.quorvel_hmm()].
#' @param nsim,seed As for [simulate.quorvel_hmm()]; the draws are a data
#'   frame (categorical columns as factors with the model's levels, counts as
#'   integers).
#' @param ... Unused; anything given is named in a warning.
#' @name hmm_emission
#' @examples
#' set.seed(1)
#' states <- rep(1:2, each = 50)
#' d <- data.frame(speed = rnorm(100, c(0, 3)[states]),
#'                 mode = factor(ifelse(runif(100) < c(0.8, 0.2)[states], "rest", "move")),
#'                 count = rpois(100, c(1, 6)[states]))
#' fit <- hmm_fit(d, k = 2, emission = c(count = "poisson"), seed = 1)
#' fit
#' hmm_decode(fit)[1:10]
#' m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)),
#'                probabilities = list(mode = rbind(c(a = 0.9, b = 0.1), c(a = 0.2, b = 0.8))),
#'                rates = cbind(count = c(1, 5)))
#' simulate(m, 5, seed = 1)$x
NULL

#' @rdname hmm_emission
#' @export
logLik.quorvel_hmm_emission <- function(object, newdata = NULL, lengths = NULL, ...) {
  ll <- NextMethod()
  attr(ll, "df") <- emission_object_df(object)
  ll
}

#' @rdname hmm_emission
#' @export
simulate.quorvel_hmm_emission <- function(object, nsim, seed = NULL, ...) {
  warn_unused_dots("simulate", ...)
  if (missing(nsim)) qv_input_error("`nsim` is missing: give the number of steps to draw", "nsim")
  nsim <- check_whole(nsim, "nsim", lower = 1, upper = .qv_int_max)
  rng <- qv_simulation_seed(seed)
  if (!is.null(seed)) on.exit(restore_rng(rng$caller))
  K <- object$k; desc <- object$emission
  A <- unname(object$transitions)
  states <- integer(nsim)
  states[1] <- sample.int(K, 1L, prob = unname(object$init_probs))
  for (t in seq_len(nsim)[-1L]) states[t] <- sample.int(K, 1L, prob = A[states[t - 1L], ])
  cols <- list()
  pg <- length(desc$gaussian)
  if (pg) {
    z <- matrix(stats::rnorm(nsim * pg), nsim, pg)
    g <- matrix(0, nsim, pg)
    for (k in seq_len(K)) {
      rows <- which(states == k)
      if (!length(rows)) next
      R <- qv_chol_factor(matrix(object$covariances[, , k], pg, pg))
      g[rows, ] <- qv_affine_rows(z[rows, , drop = FALSE], R, object$means[k, ])
    }
    for (a in seq_len(pg)) cols[[desc$gaussian[a]]] <- g[, a]
  }
  for (j in desc$categorical) {
    lv <- desc$levels[[j]]
    code <- integer(nsim)
    for (k in seq_len(K)) {
      rows <- which(states == k)
      if (length(rows)) code[rows] <- sample.int(length(lv), length(rows), replace = TRUE, prob = unname(object$probabilities[[j]][k, ]))
    }
    cols[[j]] <- factor(lv[code], levels = lv)
  }
  for (a in seq_along(desc$poisson)) {
    n <- integer(nsim)
    for (k in seq_len(K)) {
      rows <- which(states == k)
      if (length(rows)) n[rows] <- stats::rpois(length(rows), object$rates[k, a])
    }
    cols[[desc$poisson[a]]] <- n
  }
  x <- as.data.frame(cols[desc$columns], stringsAsFactors = FALSE, optional = TRUE)
  names(x) <- desc$columns
  structure(list(x = x, states = states), seed = rng$seed)
}

# The emissions of each column, one line per block, for print() and summary().
emission_lines <- function(x) {
  desc <- x$emission
  if (length(desc$gaussian)) {
    cat(sprintf("\nGaussian block (%s covariances): %s\n", hmm_family(x), paste(desc$gaussian, collapse = ", ")))
    cat("Means:\n"); print(x$means)
  }
  for (j in desc$categorical) {
    cat(sprintf("\nLevel probabilities of '%s' (row: state):\n", j))
    print(round(x$probabilities[[j]], 4))
  }
  if (length(desc$poisson)) {
    cat("\nPoisson rates (row: state):\n")
    print(round(x$rates, 4))
  }
}

emission_summary_head <- function(x) {
  desc <- x$emission
  kinds <- c(if (length(desc$gaussian)) sprintf("%d Gaussian", length(desc$gaussian)),
             if (length(desc$categorical)) sprintf("%d categorical", length(desc$categorical)),
             if (length(desc$poisson)) sprintf("%d Poisson", length(desc$poisson)))
  sprintf("Hidden Markov model with %d %s, columns: %s", x$k, if (x$k == 1) "state" else "states",
          paste(kinds, collapse = ", "))
}

#' @rdname hmm_emission
#' @export
print.quorvel_hmm_emission <- function(x, ...) {
  warn_unused_dots("print", ...)
  S <- length(x$lengths)
  cat(emission_summary_head(x))
  if (!is.na(x$n)) cat(sprintf(", fitted to %d observations in %d %s (log-likelihood %.4f)", x$n, S,
                               if (S == 1L) "sequence" else "sequences", x$loglik))
  cat("\n")
  print_missing(x$missing)
  qv_convergence_line(x)
  cat("\nInitial probabilities:\n"); print(round(x$init_probs, 4))
  cat("\nTransitions (row: from, column: to):\n"); print(round(x$transitions, 4))
  emission_lines(x)
  invisible(x)
}

#' @rdname hmm_emission
#' @export
summary.quorvel_hmm_emission <- function(object, ...) {
  warn_unused_dots("summary", ...)
  out <- NextMethod()
  out$df <- emission_object_df(object)
  if (!is.na(object$loglik)) {
    crit <- qv_criteria(object$loglik, out$df, object$n)
    out$aic <- crit$AIC; out$bic <- crit$BIC
  }
  out[c("emission", "probabilities", "rates")] <- list(object$emission, object$probabilities, object$rates)
  class(out) <- c("summary.quorvel_hmm_emission", class(out))
  out
}

#' @rdname hmm_emission
#' @export
print.summary.quorvel_hmm_emission <- function(x, ...) {
  warn_unused_dots("print", ...)
  S <- length(x$lengths)
  cat(emission_summary_head(x))
  if (!is.na(x$n)) cat(sprintf(", %d observations in %d %s", x$n, S, if (S == 1L) "sequence" else "sequences"))
  cat("\n")
  print_missing(x$missing)
  if (!is.na(x$loglik)) cat(sprintf("log-likelihood %.4f, %d parameters, AIC %.4f, BIC %.4f\n", x$loglik,
                                    as.integer(x$df), x$aic, x$bic))
  qv_convergence_line(x)
  qv_timing_line(x$timing)
  cat("\nInitial probabilities:\n"); print(round(x$init_probs, 4))
  cat("\nTransitions (row: from, column: to):\n"); print(round(x$transitions, 4))
  emission_lines(x)
  if (length(x$emission$gaussian)) print_family_covariances(x, "state")
  if (!is.null(x$bic_table) && nrow(x$bic_table) > 1L) {
    cat(sprintf("\nBIC and ICL by number of states (lower is better; chosen by %s):\n", qv_chosen_by(x$criterion)))
    print(x$bic_table, row.names = FALSE)
  }
  qv_print_starts(x$starts)
  invisible(x)
}

#' Plot an HMM of categorical, count or mixed columns
#'
#' A panel per variable: each categorical column as stacked bars of its
#' level probabilities per state; each count column's data against time by
#' decoded state (with data) with its states' rates as horizontal lines, or
#' the rates per state as bars (without); each Gaussian column's data by
#' decoded state with its states' means, or the means per state.
#'
#' @param x A `quorvel_hmm` with categorical or count columns.
#' @param data Observations with the model's columns (by default the training
#'   data the fit keeps; `NULL` for the parameters alone).
#' @param what `"data"` (the panels above), or as for [plot.quorvel_hmm()]:
#'   `"transitions"`, `"trace"`, `"BIC"` or `"ICL"` (the criterion against
#'   `k`).
#' @param ... With `what = "data"` unused (anything given is named in a
#'   warning); otherwise passed on as [plot.quorvel_hmm()] takes them.
#' @return `x`, invisibly.
#' @examples
#' m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)),
#'                probabilities = list(mode = rbind(c(a = 0.9, b = 0.1), c(a = 0.2, b = 0.8))),
#'                rates = cbind(count = c(1, 5)))
#' plot(m, simulate(m, 100, seed = 1)$x)
#' @export
plot.quorvel_hmm_emission <- function(x, data, what = c("data", "transitions", "trace", "BIC", "ICL"), ...) {
  what <- check_choice(what, c("data", "transitions", "trace", "BIC", "ICL"), "what")
  if (what %in% .qv_criteria && is.null(x$bic$covariance)) {
    if (is.null(x$bic)) qv_input_error("this model has no table of fits: it was not fitted with hmm_fit()", "what")
    graphics::plot(x$bic$k, x$bic[[what]], type = "b", pch = 19, xlab = "number of states", ylab = what,
                   main = sprintf("%s by number of states (lower is better)", what), xaxt = "n", ...)
    graphics::axis(1, at = x$bic$k)
    return(invisible(x))
  }
  if (what != "data") return(plot.quorvel_hmm(x, what = what, ...))
  warn_unused_dots("plot", ...)
  desc <- x$emission
  if (missing(data)) data <- if (is.na(x$n)) NULL else x$x
  coded <- if (!is.null(data)) emission_code(desc, data, "data")
  states <- if (!is.null(coded)) hmm_decode(x, coded, if (is.null(x$lengths) || !identical(data, x$x)) nrow(coded) else x$lengths)
  K <- x$k
  colours <- grDevices::hcl.colors(max(K, 2L), "Dark 3")[seq_len(K)]
  vars <- desc$columns
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(vars)), mar = c(4, 4, 2.5, 1))
  on.exit(graphics::par(old))
  for (j in vars) {
    kind <- desc$kinds[[j]]
    if (kind == "categorical") {
      P <- t(x$probabilities[[j]])
      L <- nrow(P)
      graphics::barplot(P, col = grDevices::gray.colors(L, 0.25, 0.9), names.arg = paste("state", seq_len(K)),
                        ylab = "probability", main = sprintf("%s (categorical)", j), ylim = c(0, 1.25), border = NA)
      graphics::legend("top", legend = rownames(P), fill = grDevices::gray.colors(L, 0.25, 0.9), horiz = TRUE,
                       bty = "n", cex = 0.8)
      next
    }
    level <- if (kind == "poisson") x$rates[, j] else x$means[, j]
    what <- if (kind == "poisson") "rate" else "mean"
    if (is.null(coded)) {
      graphics::barplot(level, col = colours, names.arg = paste("state", seq_len(K)), ylab = what,
                        main = sprintf("%s (%s): %s per state", j, if (kind == "poisson") "Poisson" else "Gaussian", what))
      next
    }
    v <- coded[, j]
    graphics::plot(seq_along(v), v, col = colours[states], pch = 20, cex = 0.6, xlab = "step", ylab = j,
                   main = sprintf("%s (%s), by decoded state; lines: the states' %ss", j,
                                  if (kind == "poisson") "Poisson" else "Gaussian", what))
    graphics::abline(h = level, col = colours, lwd = 2)
  }
  invisible(x)
}
